/*
 * Looks up request headers by name, returning a copy of the value or nullopt when absent.
 */
#include "api/api_request.h"

namespace quelo {

std::optional<std::string> ApiRequest::ContentType() const { return GetHeader("Content-Type"); }

std::optional<std::string> ApiRequest::GetHeader(std::string_view name) const {
  const auto it = Headers.find(name);
  if (it == Headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace quelo
