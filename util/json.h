#pragma once
// JSON writing rules shared by every writer: invalid UTF-8 is replaced,
// never thrown, so no text from outside can break an answer or a file.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelo::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <typename J>
std::string Compact(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename J>
std::string Indented(const J& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value, or JSON null when there is none.
template <typename T>
OrderedJson OrNull(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The text, or JSON null when it is empty.
inline OrderedJson NullIfEmpty(const std::string& text) {
  return text.empty() ? OrderedJson(nullptr) : OrderedJson(text);
}

// The value's string property; none when the value is no object, or the
// property is absent or holds another kind of value.
inline std::optional<std::string> StringMember(const Json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Calls visit(i, c) for each bracket c ('{', '}', '[' or ']') at text[i],
// i from start on, that stands outside a JSON string (escapes honoured),
// until visit returns false. True when the scan reached the end.
template <typename Visit>
bool ForEachBracket(std::string_view text, std::size_t start, Visit&& visit) {
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      if (!visit(i, c)) return false;
    }
  }
  return true;
}

// The deepest nesting that JSON from outside may have, as common JSON
// readers allow.
inline constexpr int kMaxNestingDepth = 64;

// True when no array or object in text nests deeper than kMaxNestingDepth.
// A linear scan, so it runs before any recursive step of a reader or writer.
inline bool NestingWithinLimit(std::string_view text) {
  int depth = 0;
  return ForEachBracket(text, 0, [&depth](std::size_t, char c) {
    if (c == '[' || c == '{') return ++depth <= kMaxNestingDepth;
    --depth;
    return true;
  });
}

// Parses JSON that comes from outside: a discarded value (is_discarded())
// when the text is not JSON or nests deeper than kMaxNestingDepth; never
// throws.
template <typename J = Json>
J ParseOrDiscarded(std::string_view text) {
  if (!NestingWithinLimit(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Parses JSON that comes from outside where bad JSON is an error: throws
// J's parse error, as J::parse does, when the text is not JSON or nests
// deeper than kMaxNestingDepth.
template <typename J = Json>
J Parse(std::string_view text, bool ignore_comments = false) {
  if (!NestingWithinLimit(text)) {
    throw J::parse_error::create(101, 0,
                                 "the JSON nests deeper than " + std::to_string(kMaxNestingDepth) + " levels", nullptr);
  }
  return J::parse(text, nullptr, /*allow_exceptions=*/true, ignore_comments);
}

}  // namespace quelo::json
