#pragma once
// The three Live Activity control functions, with C linkage: the whole
// interface between the app's code and the activity store. Each takes
// NUL-terminated UTF-8 JSON text (ill-formed bytes are read as U+FFFD) and
// answers one byte, 1 for true. The program exports them from its own
// executable; the app side finds them there by name (dlsym).
//
// Payload: {"id", "title", "subtitle", "kind": text (required),
// "progress": number (missing or null: none)}; unknown keys are ignored;
// anything else (another JSON value, a missing key, a wrong type) is an
// invalid payload and the call answers 0.
//
// The functions keep no state: they act on LiveActivityStore::Shared()
// and find activities again by their activityId. They never throw.

#include <cstdint>

extern "C" {

// Starts a new activity; 1 when the store accepted it (0 while Live
// Activities are switched off).
uint8_t quelo_live_activity_start(const char* payload_json);
// Updates every running activity with the payload's id; 1 when there was one.
uint8_t quelo_live_activity_update(const char* payload_json);
// Ends every running activity with that id, showing the final payload's
// texts (or the default final state when it is null or invalid), and
// dismisses it 5 s later; 1 when there was one.
uint8_t quelo_live_activity_end(const char* activity_id, const char* final_payload_json);
}

namespace quelo::live_activity {

// Module constants.
inline constexpr int StaleSeconds = 1800;
inline constexpr int DismissSeconds = 5;
inline constexpr double RelevanceScore = 0;
inline constexpr const char* DefaultFinalTitle = "已结束";
inline constexpr const char* DefaultFinalSubtitle = "";
inline constexpr const char* DefaultFinalKind = "记忆";

}  // namespace quelo::live_activity
