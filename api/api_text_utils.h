#pragma once
// Small readers and text helpers that route handlers share: the UTC time
// reader of request bodies and the text utilities of suggestion and
// digest answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/utc_time.h"

namespace quelo::api {

// OptionalText of the property read as a date and time: a text with a zone
// designator or offset is converted to UTC; a text without one is taken
// as UTC. None when absent, blank or unreadable.
std::optional<UtcTime> OptionalUtcTime(std::string_view name, const json::Json& element);

// Appends the trimmed text unless it is blank or already in the list.
void AddDistinct(std::string_view text, std::vector<std::string>& list);
// The texts joined with ", ", or "none" when there are none.
std::string JoinOrDefault(const std::vector<std::string>& texts);
// The text cleaned (full-width bars made plain, white space and quotes or
// a final full stop trimmed) holds fewer than two '|'; blank gives false.
bool HasFewSeparators(std::string_view text);
// The cleaned text; one of 25 or more characters is cut to at most 24,
// ending in an ellipsis (at a word boundary when one is near).
std::string ShortText(std::string_view text);

}  // namespace quelo::api
