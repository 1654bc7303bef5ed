/*
 * Read access to a parsed request's headers and body.
 */
#include "http/http_request.h"

namespace quelo::http {

std::optional<std::string> Request::ContentType() const { return GetHeader("Content-Type"); }

std::optional<std::string> Request::GetHeader(std::string_view name) const {
  const auto it = Headers.find(name);
  if (it == Headers.end()) return std::nullopt;
  return it->second;
}

// The view borrows its bytes, so Body and Spooled must outlive it unchanged.
std::string_view Request::BodyBytes() const { return Spooled ? Spooled->Bytes() : std::string_view(Body); }

}  // namespace quelo::http
