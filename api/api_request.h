#pragma once
// ApiRequest: one parsed HTTP request as the loopback server hands it to
// its handler. A plain value: every member is public and writable.

#include <optional>
#include <string>
#include <string_view>

#include "api/text_map.h"

namespace quelo {

struct ApiRequest {
  std::string Method;  // upper-cased
  std::string Path;    // percent-decoded, without the query
  std::string RawPath;  // as sent (still percent-encoded), without the query
  TextMap Query;       // names compared ignoring case
  TextMap Headers;     // names compared ignoring case
  std::string Body;    // raw bytes; empty when there is none

  // The Content-Type header's value, or none.
  std::optional<std::string> ContentType() const;
  // The header's value, or none; the name is compared ignoring case.
  std::optional<std::string> GetHeader(std::string_view name) const;
};

}  // namespace quelo
