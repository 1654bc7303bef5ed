#include "recall/query_intent_parser.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "util/regex.h"
#include "util/text.h"

namespace quelo {
namespace {

// ---- The words, kept in this one place. ----
//
// Each time rule is one pattern; rules are tried in the order of
// TimeRules below and the first that matches decides. A phrase that holds
// another rule's word is kept out of that rule by a look-behind
// ("day before yesterday" is not "yesterday", 一昨日 is not 昨日).
constexpr std::string_view kTodayWords = "今天|今日|[Tt]oday";
constexpr std::string_view kYesterdayWords = "昨天|(?<!一)昨日|(?<![Bb]efore )[Yy]esterday";
constexpr std::string_view kDayBeforeYesterdayWords = "前天|一昨日|[Dd]ay before yesterday";
constexpr std::string_view kThisWeekWords = "本周|这周|这个星期|本週|這週|這個星期|[Tt]his week\\b";
constexpr std::string_view kLastWeekWords = "上周|上个星期|上週|上個星期|[Ll]ast week\\b";
constexpr std::string_view kThisMonthWords = "本月|这个月|這個月|[Tt]his month\\b";
constexpr std::string_view kLastMonthWords = "上个月|上月|上個月|[Ll]ast month\\b";
// Group 1 the count (any decimal digits, full-width ones included), group
// 2 the unit.
constexpr std::string_view kLastSpanPattern =
    "(?:最近|过去|過去|近|[Ll]ast|[Pp]ast)\\s*(\\p{Nd}+)\\s*"
    "(个星期|個星期|星期|周|週|天|日|weeks?\\b|days?\\b)";
// Units of group 2 that mean weeks; any other unit means days.
constexpr std::array<std::string_view, 7> kWeekUnits = {"个星期", "個星期", "星期", "周", "週", "week", "weeks"};
constexpr std::string_view kRecentWords = "最近|近期|[Rr]ecently|[Ll]ately";

// Classification, tried in this order (see Classify).
constexpr std::string_view kSpecialPattern =
    "多少条|多少條|多少个|多少個|几条|幾條|[Hh]ow many (?:notes|items|memories|entries)\\b";
constexpr std::string_view kFlaggedPattern =  // compiled ignoring case
    "待办|待辦|跟进|跟進|未完成|提醒我|follow[- ]?ups?\\b|\\bto-?dos?\\b|\\bflagged\\b|\\bunfinished\\b";
constexpr std::string_view kRelatedPattern =
    "相关|相關|类似|類似|相似|关联|關聯|[Rr]elated\\b|[Ss]imilar\\b|[Ll]inked\\b|[Cc]onnected\\b";
constexpr std::string_view kSpecialFallbackPattern =
    "什么|什麼|为什么|為什麼|怎么|怎麼|哪|谁|誰|吗|嗎|[?？]"
    "|^(?:[Ww]hat|[Ww]ho|[Ww]here|[Ww]hy|[Ww]hen|[Hh]ow)\\b";
constexpr std::string_view kSimplePattern = "^\\S{1,24}$";

std::string TimeRangePatternText() {
  // Every phrase Parse understands, and nothing else.
  std::string out;
  for (std::string_view part : {kTodayWords, kYesterdayWords, kDayBeforeYesterdayWords, kThisWeekWords, kLastWeekWords,
                                kThisMonthWords, kLastMonthWords, kLastSpanPattern, kRecentWords}) {
    if (!out.empty()) out += '|';
    out += "(?:";
    out += part;
    out += ')';
  }
  return out;
}

struct Patterns {
  Regex special{kSpecialPattern};
  Regex flagged{kFlaggedPattern, Regex::kIgnoreCase};
  Regex time_range{TimeRangePatternText()};
  Regex related{kRelatedPattern};
  Regex special_fallback{kSpecialFallbackPattern};
  Regex simple{kSimplePattern};

  Regex today{kTodayWords};
  Regex yesterday{kYesterdayWords};
  Regex day_before_yesterday{kDayBeforeYesterdayWords};
  Regex this_week{kThisWeekWords};
  Regex last_week{kLastWeekWords};
  Regex this_month{kThisMonthWords};
  Regex last_month{kLastMonthWords};
  Regex last_span{kLastSpanPattern};
  Regex recent{kRecentWords};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Group 1 of the span pattern as a positive 32-bit count: every code point
// a decimal digit (any script). None for zero, overflow or anything else.
std::optional<int64_t> ParseCount(std::string_view digits) {
  int64_t value = 0;
  bool any = false;
  for (char32_t cp : text::CodePoints(digits)) {
    const int32_t d = u_charDigitValue(static_cast<UChar32>(cp));
    if (d < 0 || d > 9) return std::nullopt;
    value = value * 10 + d;
    if (value > INT32_MAX) return std::nullopt;
    any = true;
  }
  if (!any || value < 1) return std::nullopt;
  return value;
}

bool IsWeekUnit(std::string_view unit) {
  return std::find(kWeekUnits.begin(), kWeekUnits.end(), unit) != kWeekUnits.end();
}

// Calendar arithmetic on whole days, independent of daylight saving.
LocalDate AddDays(const LocalDate& date, int64_t days) {
  const int64_t n = DaysFromCivil(date.year, static_cast<unsigned>(date.month), static_cast<unsigned>(date.day)) + days;
  int64_t y;
  unsigned m, d;
  CivilFromDays(n, &y, &m, &d);
  return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

LocalDate AddMonths(const LocalDate& first_of_month, int months) {
  const int index = first_of_month.year * 12 + (first_of_month.month - 1) + months;
  return {index / 12, index % 12 + 1, 1};
}

}  // namespace

std::string_view QueryKindName(QueryKind kind) {
  switch (kind) {
    case QueryKind::General:
      return "general";
    case QueryKind::Simple:
      return "simple";
    case QueryKind::TimeRange:
      return "timerange";
    case QueryKind::Related:
      return "related";
    case QueryKind::Flagged:
      return "flagged";
    case QueryKind::Special:
      return "special";
  }
  return "general";
}

QueryKind QueryIntentParser::Classify(const std::optional<std::string>& text) {
  const std::string t = text::Trim(text.value_or(std::string()));
  if (t.empty()) return QueryKind::General;
  const Patterns& p = P();
  if (p.special.Search(t)) return QueryKind::Special;
  if (p.flagged.Search(t)) return QueryKind::Flagged;
  if (p.time_range.Search(t)) return QueryKind::TimeRange;
  if (p.related.Search(t)) return QueryKind::Related;
  if (p.special_fallback.Search(t)) return QueryKind::Special;
  if (p.simple.Search(t)) return QueryKind::Simple;
  return QueryKind::General;
}

QueryIntent QueryIntentParser::Parse(QueryKind kind, std::string_view text, UtcTime now) {
  QueryIntent intent;
  if (kind != QueryKind::TimeRange) {
    intent.Flagged = kind == QueryKind::Flagged;
    return intent;
  }
  const CivilTime local = now.ToLocal();
  const LocalDate today{local.year, local.month, local.day};
  const int days_since_monday = local.weekday == 0 ? 6 : local.weekday - 1;
  const LocalDate monday = AddDays(today, -days_since_monday);
  const LocalDate first_of_month{today.year, today.month, 1};

  const Patterns& p = P();
  std::optional<LocalDate> start, end;
  auto set = [&](LocalDate s, LocalDate e) {
    start = s;
    end = e;
  };
  if (p.today.Search(text)) {
    set(today, AddDays(today, 1));
  } else if (p.yesterday.Search(text)) {
    set(AddDays(today, -1), today);
  } else if (p.day_before_yesterday.Search(text)) {
    set(AddDays(today, -2), AddDays(today, -1));
  } else if (p.this_week.Search(text)) {
    set(monday, AddDays(monday, 7));
  } else if (p.last_week.Search(text)) {
    set(AddDays(monday, -7), monday);
  } else if (p.this_month.Search(text)) {
    set(first_of_month, AddMonths(first_of_month, 1));
  } else if (p.last_month.Search(text)) {
    set(AddMonths(first_of_month, -1), first_of_month);
  }
  if (!start) {
    // Rule 8: only the first match counts; a count that is not a positive
    // 32-bit integer leaves the rule to the recent words. The count is
    // capped before it is multiplied, in 64 bits.
    if (auto match = p.last_span.FirstMatch(text)) {
      const auto& groups = *match;
      if (groups.size() > 2 && groups[1] && groups[2]) {
        if (auto n = ParseCount(*groups[1])) {
          int64_t days = std::min(*n, MaxSpanDays);
          if (IsWeekUnit(*groups[2])) days = std::min(days * 7, MaxSpanDays);
          set(AddDays(today, -days), AddDays(today, 1));
        }
      }
    }
  }
  if (!start && p.recent.Search(text)) set(AddDays(today, -RecentDays), AddDays(today, 1));

  intent.Start = ToUtc(start);
  intent.End = ToUtc(end);
  return intent;
}

std::optional<UtcTime> QueryIntentParser::ToUtc(const std::optional<LocalDate>& local_midnight) {
  if (!local_midnight) return std::nullopt;
  return UtcTime::FromLocal(local_midnight->year, local_midnight->month, local_midnight->day);
}

}  // namespace quelo
