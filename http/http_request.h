#pragma once
// Request: one parsed HTTP request as the loopback server hands it to its
// handler. A plain value: every member is public and writable. A large
// body the server was asked to keep on disk (an upload) is in SpooledBody
// instead of Body; BodyBytes() gives whichever holds it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/spooled_body.h"
#include "http/text_map.h"

namespace quelo::http {

struct Request {
  std::string Method;   // upper-cased
  std::string Path;     // percent-decoded, without the query
  std::string RawPath;  // as sent (still percent-encoded), without the query
  TextMap Query;        // names compared ignoring case
  TextMap Headers;      // names compared ignoring case
  std::string Body;     // raw bytes; empty when there is none or it is spooled
  // The body kept in a private anonymous file, mapped read-only; none
  // unless the server spooled it. Shared so copies of the request stay cheap.
  std::shared_ptr<const SpooledBody> Spooled;

  // The Content-Type header's value, or none.
  std::optional<std::string> ContentType() const;
  // The header's value, or none; the name is compared ignoring case.
  std::optional<std::string> GetHeader(std::string_view name) const;
  // The body's bytes, wherever they are kept.
  std::string_view BodyBytes() const;
};

}  // namespace quelo::http
