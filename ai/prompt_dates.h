#pragma once
// The dates that the AI prompts and the recall context show, kept in one
// place: one "yyyy-MM-dd HH:mm" format, the seven weekday names and the
// date line that opens the analysis and the planning prompts (a lead of
// the prompt's own, the date and time, " (", the weekday, ")\n").

#include <string>
#include <string_view>

#include "util/utc_time.h"

namespace quelo::prompt_dates {

inline constexpr std::string_view DateTimeFormat = "{:04}-{:02}-{:02} {:02}:{:02}";
inline constexpr std::string_view DateLineMiddle = " (";
inline constexpr std::string_view DateLineEnd = ")\n";
// Sunday first.
inline constexpr std::string_view WeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};

// The time's fields in DateTimeFormat (no zone conversion).
std::string FormatDateTime(const CivilTime& time);
// The weekday name of the time's calendar date.
std::string_view WeekdayName(const CivilTime& time);
// lead + FormatDateTime + DateLineMiddle + WeekdayName + DateLineEnd.
std::string DateLine(std::string_view lead, const CivilTime& local);

}  // namespace quelo::prompt_dates
