#pragma once
// The text side of review reminder planning: the prompt pieces that
// describe items to the AI service, and the tolerant readers of its JSON
// replies. The planning steps themselves are members of ReminderScheduler
// (reminders/review_planning.cc).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_item.h"
#include "util/json.h"
#include "util/utc_time.h"

namespace quelo::review_planning {

// Instructions: each asks for one JSON array, one element per item line.
inline constexpr std::string_view PlanInstruction =
    "You plan review reminders for a personal memory keeper. For every item line below, decide when the user "
    "should first be reminded of it. Answer with a JSON array only, one object per item: "
    "{\"id\": the item id, \"level\": \"important\" or \"normal\", \"interval_minutes\": minutes between "
    "reminders (5 to 1440), \"delay_minutes\": minutes until the first reminder (0 to 1440), "
    "\"remind_at\": optional local time \"yyyy-MM-dd HH:mm\" of the first reminder, \"reason\": a short reason}.\n";
inline constexpr std::string_view DueInstruction =
    "You decide about review reminders that are due now. For every item line below, decide whether to "
    "remind the user again later or to close the reminder. Answer with a JSON array only, one object per "
    "item: {\"id\": the item id, \"action\": \"snooze\" to remind again later or \"done\" to close it, "
    "\"minutes\": minutes until the next reminder when snoozing (5 to 1440), \"reason\": a short reason}.\n";

// Prompt header: the date line of ai/prompt_dates.h with this lead.
inline constexpr std::string_view HeaderStart = "Local time: ";

// Item lines: LineStart id LineTitle title LineFollowUp follow-up LineWhen
// hint (new items); the due line puts the follow-up (or title) after
// LineTitle and ends with LineCountStart count LineCountEnd.
inline constexpr std::string_view LineStart = "- id: ";
inline constexpr std::string_view LineTitle = " | title: ";
inline constexpr std::string_view LineFollowUp = " | follow-up: ";
inline constexpr std::string_view LineWhen = " | when: ";
inline constexpr std::string_view LineCountStart = " | reminded ";
inline constexpr std::string_view LineCountEnd = " times";
inline constexpr std::string_view LineBreak = "\n";

// Clip: line breaks become this, and a cut text ends with the marker.
inline constexpr std::string_view ClipLineBreak = " ";
inline constexpr std::string_view ClipEllipsis = "\u2026";

// The property as a 32-bit integer: a JSON integer in range, or a JSON
// string holding one (optional sign, surrounding white space); else
// the fallback.
int32_t ReadInt(const json::Json& element, std::string_view name, int32_t fallback);
// Blank: none. Otherwise the trimmed text as a date and time
// ("yyyy-MM-dd HH:mm[:ss]", with 'T' or a space, optional fraction); a
// text without zone designator is local time.
std::optional<UtcTime> ParseDateTimeOrNull(const std::optional<std::string>& text);
// None gives ""; line breaks become spaces; trimmed; longer than `max`
// UTF-16 units: the first `max` units followed by the ellipsis.
std::string Clip(const std::optional<std::string>& text, std::size_t max);

// Header of both prompts for the local time.
std::string Header(const CivilTime& local);
std::string NewItemLine(const MemoryItem& item);
std::string DueItemLine(const MemoryItem& item, int32_t remind_count);
// The follow-up when not blank, else the title.
std::string FollowUpOrTitle(const MemoryItem& item);

// The first "[" to the last "]" (or "{" to "}") of a reply: the one JSON
// array (object) a reply may wrap in other text. None when absent.
std::optional<std::string_view> FindJsonArray(std::string_view reply);
std::optional<std::string_view> FindJsonObject(std::string_view reply);

}  // namespace quelo::review_planning
