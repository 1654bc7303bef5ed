#pragma once
// Parsing of absolute URLs (curl's URL parser), for the places that must
// know a URL's real host: the user-info part, escapes and IPv6 brackets
// are handled as a browser would, so "http://127.0.0.1:80@evil.example/"
// has the host evil.example.

#include <optional>
#include <string>
#include <string_view>

namespace quelo {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 literals keep their brackets
  std::optional<int> port;  // when the URL names one
};

// None for a text that is not an absolute URL with a host, or that holds
// a control character.
std::optional<UrlParts> ParseAbsoluteUrl(std::string_view text);

}  // namespace quelo
