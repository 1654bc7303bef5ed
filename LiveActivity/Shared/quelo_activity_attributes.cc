/*
 * Converts activity attributes and content states to and from JSON text, and gives states an
 * equality and a hash that agree. Both decoders go through ParseObject and ReadText and answer
 * nothing at the first key that does not fit, so a caller never gets a half-filled value. The
 * encoders write keys that the decoders read back, which ties the two sides together when a key
 * changes.
 */
#include "LiveActivity/Shared/quelo_activity_attributes.h"

#include <bit>
#include <cstdint>
#include <functional>

#include "util/json.h"

namespace quelo {
namespace {

using State = QueloActivityAttributes::ContentState;

// Mixes the running seed into each step, so the order of the calls counts: swapping title and
// subtitle normally gives another hash.
void Combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// Valid JSON that is not an object, such as [] or 3, is refused like text that does not parse.
std::optional<json::Json> ParseObject(std::string_view text) {
  json::Json value = json::ParseOrDiscarded(text);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool ReadText(const json::Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

bool State::operator==(const State& other) const {
  if (title != other.title || subtitle != other.subtitle || kind != other.kind) return false;
  // Presence is compared first, so the next line can read other.progress once this one is known to
  // be set.
  if (progress.has_value() != other.progress.has_value()) return false;
  if (progress && !(*progress == *other.progress)) return false;  // NaN equals nothing
  return updatedAt == other.updatedAt;
}

std::size_t State::Hash() const {
  std::size_t seed = 0;
  Combine(seed, std::hash<std::string>()(title));
  Combine(seed, std::hash<std::string>()(subtitle));
  Combine(seed, std::hash<std::string>()(kind));
  // The mark 0 or 1 goes in before the number, which keeps an absent progress apart from a
  // progress of 0.
  if (!progress) {
    Combine(seed, 0);
  } else {
    Combine(seed, 1);
    // 0.0 and -0.0 are equal under == but differ in their sign bit. Hashing the raw bits would
    // break the rule that equal states have equal hashes.
    const double value = *progress == 0.0 ? 0.0 : *progress;  // -0 hashes as 0
    Combine(seed, std::hash<uint64_t>()(std::bit_cast<uint64_t>(value)));
  }
  Combine(seed, std::hash<int64_t>()(updatedAt.UnixMicros()));
  return seed;
}

std::string State::Encode() const {
  json::OrderedJson object = json::OrderedJson::object();
  object["title"] = title;
  object["subtitle"] = subtitle;
  object["kind"] = kind;
  // Absent progress writes no key at all, and Decode reads the missing key back as absent.
  if (progress) object["progress"] = *progress;
  object["updatedAt"] = updatedAt.ToText();
  return json::Compact(object);
}

std::optional<State> State::Decode(std::string_view text) {
  const auto object = ParseObject(text);
  if (!object) return std::nullopt;
  State state;
  if (!ReadText(*object, "title", state.title) || !ReadText(*object, "subtitle", state.subtitle) ||
      !ReadText(*object, "kind", state.kind)) {
    return std::nullopt;
  }
  if (const auto it = object->find("progress"); it != object->end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    state.progress = it->get<double>();
  }
  std::string updated;
  if (!ReadText(*object, "updatedAt", updated)) return std::nullopt;
  // Being text is not enough: a time that UtcTime cannot parse refuses the whole state.
  const auto time = UtcTime::Parse(updated);
  if (!time) return std::nullopt;
  state.updatedAt = *time;
  return state;
}

std::string QueloActivityAttributes::Encode() const {
  json::OrderedJson object = json::OrderedJson::object();
  object["activityId"] = activityId;
  return json::Compact(object);
}

std::optional<QueloActivityAttributes> QueloActivityAttributes::Decode(std::string_view text) {
  const auto object = ParseObject(text);
  if (!object) return std::nullopt;
  QueloActivityAttributes attributes;
  // Only the type is checked here, so an empty activityId decodes as a value.
  if (!ReadText(*object, "activityId", attributes.activityId)) return std::nullopt;
  return attributes;
}

}  // namespace quelo
