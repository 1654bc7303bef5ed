/*
 * Turns the hand-over document into the states to draw and the next moment one of them expires.
 * Both functions parse the text afresh and treat unreadable JSON or a missing activities array as
 * nothing to show.
 */
#include "widget/handover_reader.h"

#include "util/json.h"

namespace quelo::widget {
namespace {

std::optional<UtcTime> TimeMember(const json::Json& entry, const char* key) {
  const auto text = json::StringMember(entry, key);
  return text ? UtcTime::Parse(*text) : std::nullopt;
}

}  // namespace

std::vector<QueloActivityAttributes::ContentState> ReadHandover(std::string_view document, UtcTime now) {
  std::vector<QueloActivityAttributes::ContentState> states;
  const json::Json root = json::ParseOrDiscarded(document);
  if (root.is_discarded() || !root.is_object()) return states;
  const auto list = root.find("activities");
  if (list == root.end() || !list->is_array()) return states;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    // An entry without a readable dismissal time stays. One due exactly now is dropped, matching
    // the strict comparison in NextDismissal.
    if (const auto dismiss = TimeMember(entry, "dismissAt"); dismiss && *dismiss <= now) continue;
    const auto state = entry.find("state");
    if (state == entry.end()) continue;
    // Decode takes text, so the parsed member is serialised again.
    if (auto decoded = QueloActivityAttributes::ContentState::Decode(state->dump())) {
      states.push_back(std::move(*decoded));
    }
  }
  return states;
}

std::optional<UtcTime> NextDismissal(std::string_view document, UtcTime now) {
  std::optional<UtcTime> next;
  const json::Json root = json::ParseOrDiscarded(document);
  if (root.is_discarded() || !root.is_object() || !root.contains("activities") || !root["activities"].is_array()) {
    return next;
  }
  for (const auto& entry : root["activities"]) {
    const auto dismiss = entry.is_object() ? TimeMember(entry, "dismissAt") : std::nullopt;
    // Keeps the smallest future time: with now at 10, dismissals at 8, 30 and 20 give 20.
    if (dismiss && *dismiss > now && (!next || *dismiss < *next)) next = dismiss;
  }
  return next;
}

}  // namespace quelo::widget
