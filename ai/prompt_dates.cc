/*
 * Formats calendar fields exactly as they are given, so the caller decides which time zone the
 * prompt shows.
 */
#include "ai/prompt_dates.h"

#include <fmt/format.h>

namespace quelo::prompt_dates {

std::string FormatDateTime(const CivilTime& time) {
  return fmt::format(DateTimeFormat, time.year, time.month, time.day, time.hour, time.minute);
}

std::string_view WeekdayName(const CivilTime& time) {
  // Day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday; the added 7 keeps the index from going negative.
  const int64_t days = DaysFromCivil(time.year, static_cast<unsigned>(time.month), static_cast<unsigned>(time.day));
  // 1970-01-01 was a Thursday.
  return WeekdayNames[((days % 7) + 7 + 4) % 7];
}

std::string DateLine(std::string_view lead, const CivilTime& local) {
  std::string line(lead);
  line += FormatDateTime(local);
  line += DateLineMiddle;
  line += WeekdayName(local);
  line += DateLineEnd;
  return line;
}

}  // namespace quelo::prompt_dates
