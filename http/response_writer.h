#pragma once
// The wire form of a Response: status line with its reason phrase,
// content type, length, the two fixed lines, the extra header lines and
// the empty line. Header text is ASCII; a character the protocol cannot
// carry becomes '?', and CR, LF and other control characters become a
// space, so no value can start a header line or an answer of its own.

#include <string>
#include <string_view>

#include "http/http_response.h"

namespace quelo::http {

// The standard phrase of a status code (those of the HTTP standard and
// its registry that an answer can carry: every code the API or a server
// it passes answers on uses), else one fixed default phrase.
std::string_view ReasonPhrase(int status);

std::string BuildResponseHead(const Response& response);

}  // namespace quelo::http
