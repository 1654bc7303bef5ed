#pragma once
// The JSON writer of every API answer: compact output, every character
// outside printable ASCII and every HTML-sensitive character written as a
// \uXXXX escape (so an answer can never close a script or markup context
// in the page), invalid UTF-8 replaced by U+FFFD instead of failing, and
// numbers that are not finite written as null so the output stays JSON.
//
// C++ has no member names at run time: objects written through this
// writer are built with camelCase property names (ToCamelCase gives the
// form for a member name) in the order of the members.

#include <string>
#include <string_view>

#include "util/json.h"

namespace quelo::api {

std::string WriteJson(const json::Json& value);
std::string WriteJson(const json::OrderedJson& value);

// Appends the text as a quoted JSON string under the escaping rules above.
void AppendJsonString(std::string& out, std::string_view text);

// The property name for a member name: its first letter lower-cased
// ("StatusCode" gives "statusCode").
std::string ToCamelCase(std::string_view member_name);

}  // namespace quelo::api
