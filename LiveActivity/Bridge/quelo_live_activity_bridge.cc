/*
 * Connects three C entry points to the shared activity store. A call decodes its JSON into a
 * Payload, turns that into a content state stamped with the store's clock, and hands the store the
 * coded text. Start requests a new activity, while Update and End first search the running ones
 * for the id through Matching, because no handle is kept between calls. The extern "C" wrappers at
 * the end turn an exception into the answer 0.
 */
#include "LiveActivity/Bridge/quelo_live_activity_bridge.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "LiveActivity/Shared/quelo_activity_attributes.h"
#include "platform/live_activity_store.h"
#include "util/json.h"
#include "util/text.h"

namespace quelo::live_activity {
namespace {

using State = QueloActivityAttributes::ContentState;

struct Payload {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string kind;
  std::optional<double> progress;
};

// A missing key or a value that is not text answers false and leaves out as it was.
bool ReadText(const json::Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Strict reading: an object with the four texts and an optional number.
std::optional<Payload> DecodePayload(const char* text) {
  // End relies on this: a null final payload decodes to nothing there and leaves its default final
  // state in place.
  if (text == nullptr) return std::nullopt;
  const std::string utf8 = text::SanitizeUtf8(text);
  const json::Json object = json::ParseOrDiscarded(utf8);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  Payload payload;
  if (!ReadText(object, "id", payload.id) || !ReadText(object, "title", payload.title) ||
      !ReadText(object, "subtitle", payload.subtitle) || !ReadText(object, "kind", payload.kind)) {
    return std::nullopt;
  }
  // Null counts as absent, but a wrong type refuses the whole payload: 1 is read as 1.0, while
  // "0.5" in quotes fails.
  if (const auto it = object.find("progress"); it != object.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    payload.progress = it->get<double>();
  }
  return payload;
}

State StateOf(const Payload& payload, UtcTime now) {
  return State(payload.title, payload.subtitle, payload.kind, payload.progress, now);
}

// The running activities whose attributes carry the id, in store order.
std::vector<LiveActivityRecord> Matching(const LiveActivityStore& store, const std::string& id) {
  std::vector<LiveActivityRecord> matching;
  for (auto& record : store.RunningActivities()) {
    // A record whose attributes do not decode is skipped, so it can be neither updated nor ended
    // from here.
    const auto attributes = QueloActivityAttributes::Decode(record.AttributesJson);
    if (attributes && attributes->activityId == id) matching.push_back(std::move(record));
  }
  return matching;
}

// The id is not compared with running activities here. If the store holds two with the same id,
// Update and End act on both.
uint8_t Start(const char* payload_json) {
  const auto payload = DecodePayload(payload_json);
  if (!payload) return 0;
  const auto store = LiveActivityStore::Shared();
  if (!store || !store->ActivitiesEnabled()) return 0;
  // One clock reading serves both times: a state updated at 12:00:00 goes stale at 12:30:00, 1800
  // s later.
  const UtcTime now = store->clock().Now();
  const auto id = store->Request(QueloActivityAttributes(payload->id).Encode(), StateOf(*payload, now).Encode(),
                                 now + std::chrono::seconds(StaleSeconds), RelevanceScore);
  return id ? 1 : 0;
}

uint8_t Update(const char* payload_json) {
  const auto payload = DecodePayload(payload_json);
  if (!payload) return 0;
  const auto store = LiveActivityStore::Shared();
  if (!store) return 0;
  const auto matching = Matching(*store, payload->id);
  for (const auto& record : matching) {
    // The clock is read again for each record, so updatedAt and the stale time move on together
    // within a long loop.
    const UtcTime now = store->clock().Now();
    store->Update(record.Id, StateOf(*payload, now).Encode(), now + std::chrono::seconds(StaleSeconds),
                  RelevanceScore);
  }
  // The answer tells whether an activity matched; what the store did with the update does not
  // enter into it.
  return matching.empty() ? 0 : 1;
}

uint8_t End(const char* activity_id, const char* final_payload_json) {
  if (activity_id == nullptr) return 0;
  const auto store = LiveActivityStore::Shared();
  if (!store) return 0;
  const UtcTime now = store->clock().Now();
  State final_state(DefaultFinalTitle, DefaultFinalSubtitle, DefaultFinalKind, std::nullopt, now);
  // The final payload's own id is ignored: the id argument selects.
  if (const auto payload = DecodePayload(final_payload_json)) final_state = StateOf(*payload, now);
  // The id gets the same clean-up as payload text, so an id with ill-formed bytes still equals the
  // one Start stored.
  const auto matching = Matching(*store, text::SanitizeUtf8(activity_id));
  // Encoded once, before the loop: the matching activities end with the same text and updatedAt.
  const std::string coded = final_state.Encode();
  for (const auto& record : matching) {
    store->End(record.Id, coded, store->clock().Now() + std::chrono::seconds(DismissSeconds));
  }
  return matching.empty() ? 0 : 1;
}

}  // namespace
}  // namespace quelo::live_activity

extern "C" {

uint8_t quelo_live_activity_start(const char* payload_json) {
  // An exception must not leave a function that C callers reach. One thrown partway through
  // several activities also gives 0, although earlier ones may already have changed.
  try {
    return quelo::live_activity::Start(payload_json);
  } catch (...) {
    return 0;
  }
}

uint8_t quelo_live_activity_update(const char* payload_json) {
  try {
    return quelo::live_activity::Update(payload_json);
  } catch (...) {
    return 0;
  }
}

uint8_t quelo_live_activity_end(const char* activity_id, const char* final_payload_json) {
  try {
    return quelo::live_activity::End(activity_id, final_payload_json);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
