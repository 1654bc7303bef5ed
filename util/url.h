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
  std::string path;    // "/" at least; its "." and ".." segments resolved
  std::optional<std::string> user_info;  // "user" or "user:password", as written
};

// None for a text that is not an absolute URL with a host, or that holds
// a control character.
std::optional<UrlParts> ParseAbsoluteUrl(std::string_view text);

// An http or https address in one normal form, so two spellings of one
// server compare equal: scheme and host in lower case, no port when it is
// the scheme's default (80, 443), "." and ".." segments resolved, no
// trailing '/'. The user part and the path's other bytes stay as written.
// None for a text that is not an absolute http or https URL with a host,
// or that has a query or fragment (any '?' or '#').
std::optional<std::string> NormalHttpAddress(std::string_view text);

}  // namespace quelo
