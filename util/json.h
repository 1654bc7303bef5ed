#pragma once
// JSON writing rules shared by every writer: invalid UTF-8 is replaced,
// never thrown, so no text from outside can break an answer or a file.

#include <nlohmann/json.hpp>

#include <string>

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

}  // namespace quelo::json
