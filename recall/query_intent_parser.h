#pragma once
// QueryIntentParser: reads a recall query. Classify gives the query's
// QueryKind; Parse turns a time-span query ("yesterday", "last week",
// "最近3天", ...) into a QueryIntent whose range runs from one local
// midnight (inclusive) to another (exclusive), converted to UTC, and a
// flagged query into an intent with the flag. Stateless; the patterns are
// compiled once and shared by every thread.
//
// The words are English and Chinese (simplified and traditional). English
// words accept a capital first letter; otherwise the patterns respect case,
// except the flagged pattern, which ignores it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/query_intent.h"
#include "util/utc_time.h"

namespace quelo {

enum class QueryKind : int32_t {
  General = 0,
  Simple = 1,     // a one-word lookup
  TimeRange = 2,  // about a span of days
  Related = 3,    // asks for linked or similar items
  Flagged = 4,    // about open follow-ups (to-dos)
  Special = 5,    // asks how many items there are
};

// The lower-case member name ("general", "timerange", ...): the mode text
// of a search response.
std::string_view QueryKindName(QueryKind kind);

// A date on the local calendar.
struct LocalDate {
  int year = 1, month = 1, day = 1;
  bool operator==(const LocalDate&) const = default;
};

class QueryIntentParser {
 public:
  QueryIntentParser() = delete;

  // "the last N days" counts at most this many days.
  static constexpr int64_t MaxSpanDays = 3650;
  // "recently": the last 30 days and today.
  static constexpr int RecentDays = 30;

  static QueryKind Classify(const std::optional<std::string>& text);

  // The intent of the text for its kind, with "today" taken as the local
  // date of `now`.
  static QueryIntent Parse(QueryKind kind, std::string_view text, UtcTime now);

  // Local midnight of the date, as a UTC instant (none stays none). When a
  // daylight-saving change skips midnight, the day starts at the first
  // local time that exists.
  static std::optional<UtcTime> ToUtc(const std::optional<LocalDate>& local_midnight);
};

}  // namespace quelo
