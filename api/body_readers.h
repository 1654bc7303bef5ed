#pragma once
// What every route handler uses to read its input: the JSON body, read
// once per handler, the tolerant getters of its root properties, and the
// query readers. Property lookups are exact (case-sensitive).
//
// A getter on a body whose root is valid JSON but not an object, and
// JsonGetString on a property that is neither a string nor null, throw
// BodyReadError: the pipeline answers 400 naming the member. A JSON null
// reads as an absent property everywhere.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/api_request.h"
#include "util/json.h"

namespace quelo::api {

// A body member of the wrong JSON type, or a root that is no object.
class BodyReadError : public std::runtime_error {
 public:
  // member: the member's name (a list's name for one of its elements);
  // empty when the body itself is not a JSON object.
  explicit BodyReadError(std::string member);

  const std::string& Member() const { return member_; }
  // The 400 answer's message in this API's words.
  std::string UserMessage() const;

 private:
  std::string member_;
};

// ok is false for an empty body and for one that is not valid JSON
// (nesting deeper than 64 levels included); root is null then.
struct JsonBody {
  bool ok = false;
  json::Json root;
};

JsonBody TryReadJsonBody(const ApiRequest& request);

// The root property, or null when absent; throws BodyReadError when the
// root is no object.
const json::Json* JsonProperty(const JsonBody& body, std::string_view name);

// Absent for no body, no property or null; a string gives its text.
std::optional<std::string> JsonGetString(const JsonBody& body, std::string_view name);
// A JSON integer that fits 32 bits, or a string holding a decimal one;
// everything else (fractions too) gives the fallback.
int32_t JsonGetInt(const JsonBody& body, std::string_view name, int32_t fallback);
// true/false as they are; a number is true unless it is 0; a string is
// true only for the word true (any other string is false, not the
// fallback); no body, no property, null, objects and arrays give the
// fallback.
bool JsonGetBool(const JsonBody& body, std::string_view name, bool fallback);

// A string property that is not blank, trimmed; else none.
std::optional<std::string> OptionalText(std::string_view name, const json::Json& element);
// JSON true, or a string holding the word true in any letter case.
bool OptionalFlag(std::string_view name, const json::Json& element);

// The named query value, or the empty text.
std::string QueryText(const ApiRequest& request, std::string_view name);
// The named query value as a decimal 32-bit integer, or the fallback.
int32_t QueryInt(const ApiRequest& request, std::string_view name, int32_t fallback);

}  // namespace quelo::api
