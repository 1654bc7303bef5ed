/*
 * Reads typed values out of JSON request bodies, JSON elements and query strings. A body first
 * goes through TryReadJsonBody, and the JsonGet functions then return their fallback if it could
 * not be parsed. A body that parsed but is not an object makes them throw BodyReadError. Wrong
 * types are treated unevenly: JsonGetString throws, while the number, flag and element readers
 * settle for a default.
 */
#include "api/body_readers.h"

#include <fmt/format.h>

#include "api/api_texts.h"
#include "http/number_text.h"
#include "util/text.h"

namespace quelo::api {

using http::TryParseBool;
using http::TryParseInt32;

// An empty member stands for "not an object", here and in UserMessage. The base is initialized
// before member_, so the name is still intact when the message is built.
BodyReadError::BodyReadError(std::string member)
    : std::runtime_error(member.empty() ? "The request body is not a JSON object."
                                        : "The property " + member + " has the wrong type."),
      member_(std::move(member)) {}

std::string BodyReadError::UserMessage() const {
  if (member_.empty()) return std::string(kBodyNotObjectMessage);
  return fmt::format(fmt::runtime(kWrongTypeMessage), member_);
}

namespace {

const json::Json* ElementProperty(const json::Json& element, std::string_view name) {
  if (!element.is_object()) throw BodyReadError("");
  const auto it = element.find(name);
  return it == element.end() ? nullptr : &*it;
}

}  // namespace

// The pointer refers into body and is valid only as long as body is. A null pointer means the name
// is absent; a JSON null comes back as a value.
const json::Json* JsonProperty(const JsonBody& body, std::string_view name) {
  if (!body.root.is_object()) throw BodyReadError("");
  const auto it = body.root.find(name);
  return it == body.root.end() ? nullptr : &*it;
}

// Empty and malformed text both give ok = false without throwing. Valid JSON such as [1] gives ok
// = true and is refused later by JsonProperty.
JsonBody TryReadJsonBody(const ApiRequest& request) {
  JsonBody body;
  if (request.Body.empty()) return body;
  json::Json root = json::ParseOrDiscarded(request.Body);
  if (root.is_discarded()) return body;
  body.ok = true;
  body.root = std::move(root);
  return body;
}

std::optional<std::string> JsonGetString(const JsonBody& body, std::string_view name) {
  if (!body.ok) return std::nullopt;
  const json::Json* value = JsonProperty(body, name);
  // Absent and null count as not given, but an empty string is returned as it is.
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw BodyReadError(std::string(name));
  }
  return value->get<std::string>();
}

int32_t JsonGetInt(const JsonBody& body, std::string_view name, int32_t fallback) {
  if (!body.ok) return fallback;
  const json::Json* value = JsonProperty(body, name);
  if (!value) return fallback;
  // Unsigned is tested first, as is_number_integer accepts it too. 3000000000 does not fit and
  // gives the fallback, as does a fraction such as 1.5.
  if (value->is_number_unsigned()) {
    const auto n = value->get<uint64_t>();
    return n <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(n) : fallback;
  }
  if (value->is_number_integer()) {
    const auto n = value->get<int64_t>();
    return n >= INT32_MIN && n <= INT32_MAX ? static_cast<int32_t>(n) : fallback;
  }
  if (value->is_string()) return TryParseInt32(value->get_ref<const std::string&>()).value_or(fallback);
  return fallback;
}

bool JsonGetBool(const JsonBody& body, std::string_view name, bool fallback) {
  if (!body.ok) return fallback;
  const json::Json* value = JsonProperty(body, name);
  if (!value) return fallback;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  // Text that is no boolean gives false, not the fallback.
  if (value->is_string()) return TryParseBool(value->get_ref<const std::string&>()).value_or(false);
  return fallback;
}

std::optional<std::string> OptionalText(std::string_view name, const json::Json& element) {
  const json::Json* value = ElementProperty(element, name);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text::IsBlank(text)) return std::nullopt;
  return text::Trim(text);
}

// Numbers count as false here, so 1 is false although JsonGetBool reads it as true.
bool OptionalFlag(std::string_view name, const json::Json& element) {
  const json::Json* value = ElementProperty(element, name);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return TryParseBool(value->get_ref<const std::string&>()).value_or(false);
  return false;
}

// A missing parameter and an empty one look the same to the caller.
std::string QueryText(const ApiRequest& request, std::string_view name) {
  const auto it = request.Query.find(name);
  return it == request.Query.end() ? std::string() : it->second;
}

int32_t QueryInt(const ApiRequest& request, std::string_view name, int32_t fallback) {
  const auto it = request.Query.find(name);
  if (it == request.Query.end()) return fallback;
  return TryParseInt32(it->second).value_or(fallback);
}

}  // namespace quelo::api
