/*
 * Checks how a search phrase is sorted into a kind of query and how time words in it become a UTC
 * range. Classify picks the kind from the text alone; Parse takes that kind, the text and a fixed
 * "now" and fills in the intent. The range test runs one table of phrases through three time
 * zones, where each phrase names a rule and each zone lists the instants expected for it. The
 * remaining tests cover which rule wins, limits on counts, and the kinds for which dates are
 * ignored.
 */
#include "recall/query_intent_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quelo {
namespace {

using testing::ScopedTimeZone;

// Dereferences the result without a check, so it is only for literals known to parse.
UtcTime At(const char* text) { return *UtcTime::Parse(text); }

// Phrases in different languages share a rule and so must give the same range; adding a phrase for
// an existing rule needs no new expected values.
struct Phrase {
  const char* text;
  const char* rule;  // key into the zone's expected ranges
};

// English and CJK phrases for every rule (full-width digits included).
const std::vector<Phrase> kPhrases = {
    {"what did I note today", "today"},        {"今天的笔记", "today"},
    {"Today", "today"},                        {"notes from yesterday", "yesterday"},
    {"昨天买了什么", "yesterday"},             {"the day before yesterday", "daybefore"},
    {"前天的会议", "daybefore"},               {"meetings this week", "thisweek"},
    {"本周的计划", "thisweek"},                {"Last week meetings", "lastweek"},
    {"上周", "lastweek"},                      {"spending this month", "thismonth"},
    {"这个月", "thismonth"},                   {"last month", "lastmonth"},
    {"上个月的账单", "lastmonth"},             {"the last 3 days", "last3days"},
    {"最近3天", "last3days"},                  {"最近３天", "last3days"},
    {"past 2 weeks", "last2weeks"},            {"过去2周", "last2weeks"},
    {"过去２个星期", "last2weeks"},            {"what happened recently", "recent"},
    {"最近的想法", "recent"},                  {"last 1000 weeks", "last1000weeks"},
    {"最近1000周", "last1000weeks"},           {"last 2147483647 weeks", "last1000weeks"},
};

// The end is the start of the following local day, week or month, so yesterday's end equals
// today's start. Spans count back from today and still include it: on 8 September "last 3 days"
// starts on the 5th and ends as the 9th begins, and "recent" goes back 30 days to 9 August. Long
// spans stop at 3650 days, so 1000 weeks, which would be 7000 days, starts on 11 September 2014.
// Weeks start on Monday.
struct Range {
  const char* rule;
  const char* start;
  const char* end;
};

// The name is a time zone id, while "now" and the ranges are in UTC. Each zone needs an entry for
// every rule used in the phrase table, or the range test stops at the first one missing.
struct Zone {
  const char* name;
  const char* now;
  std::vector<Range> ranges;
};

// Expected instants computed with Python zoneinfo (tzdata 2024):
//   datetime(y, m, d, tzinfo=ZoneInfo(zone)).astimezone(timezone.utc)
// for each rule's local start and end dates; the Santiago midnight of
// 2024-09-08 does not exist (clocks jump 00:00 -> 01:00), and both Python
// and `TZ=America/Santiago date -d '2024-09-08 01:00' -u` give 04:00Z.
const std::vector<Zone> kZones = {
    // Sunday of the daylight-saving change (-04 -> -03), at noon.
    {"America/Santiago",
     "2024-09-08T15:00:00Z",
     {{"today", "2024-09-08T04:00:00Z", "2024-09-09T03:00:00Z"},
      {"yesterday", "2024-09-07T04:00:00Z", "2024-09-08T04:00:00Z"},
      {"daybefore", "2024-09-06T04:00:00Z", "2024-09-07T04:00:00Z"},
      {"thisweek", "2024-09-02T04:00:00Z", "2024-09-09T03:00:00Z"},
      {"lastweek", "2024-08-26T04:00:00Z", "2024-09-02T04:00:00Z"},
      {"thismonth", "2024-09-01T04:00:00Z", "2024-10-01T03:00:00Z"},
      {"lastmonth", "2024-08-01T04:00:00Z", "2024-09-01T04:00:00Z"},
      {"last3days", "2024-09-05T04:00:00Z", "2024-09-09T03:00:00Z"},
      {"last2weeks", "2024-08-25T04:00:00Z", "2024-09-09T03:00:00Z"},
      {"recent", "2024-08-09T04:00:00Z", "2024-09-09T03:00:00Z"},
      {"last1000weeks", "2014-09-11T03:00:00Z", "2024-09-09T03:00:00Z"}}},
    // Tuesday two days after the spring change (+01 -> +02).
    {"Europe/Berlin",
     "2024-04-02T08:00:00Z",
     {{"today", "2024-04-01T22:00:00Z", "2024-04-02T22:00:00Z"},
      {"yesterday", "2024-03-31T22:00:00Z", "2024-04-01T22:00:00Z"},
      {"daybefore", "2024-03-30T23:00:00Z", "2024-03-31T22:00:00Z"},
      {"thisweek", "2024-03-31T22:00:00Z", "2024-04-07T22:00:00Z"},
      {"lastweek", "2024-03-24T23:00:00Z", "2024-03-31T22:00:00Z"},
      {"thismonth", "2024-03-31T22:00:00Z", "2024-04-30T22:00:00Z"},
      {"lastmonth", "2024-02-29T23:00:00Z", "2024-03-31T22:00:00Z"},
      {"last3days", "2024-03-29T23:00:00Z", "2024-04-02T22:00:00Z"},
      {"last2weeks", "2024-03-18T23:00:00Z", "2024-04-02T22:00:00Z"},
      {"recent", "2024-03-02T23:00:00Z", "2024-04-02T22:00:00Z"},
      {"last1000weeks", "2014-04-04T22:00:00Z", "2024-04-02T22:00:00Z"}}},
    // Monday, New Year's Day, 08:00 local: today starts the previous UTC
    // evening, and the month rules cross the year.
    {"Asia/Shanghai",
     "2024-01-01T00:00:00Z",
     {{"today", "2023-12-31T16:00:00Z", "2024-01-01T16:00:00Z"},
      {"yesterday", "2023-12-30T16:00:00Z", "2023-12-31T16:00:00Z"},
      {"daybefore", "2023-12-29T16:00:00Z", "2023-12-30T16:00:00Z"},
      {"thisweek", "2023-12-31T16:00:00Z", "2024-01-07T16:00:00Z"},
      {"lastweek", "2023-12-24T16:00:00Z", "2023-12-31T16:00:00Z"},
      {"thismonth", "2023-12-31T16:00:00Z", "2024-01-31T16:00:00Z"},
      {"lastmonth", "2023-11-30T16:00:00Z", "2023-12-31T16:00:00Z"},
      {"last3days", "2023-12-28T16:00:00Z", "2024-01-01T16:00:00Z"},
      {"last2weeks", "2023-12-17T16:00:00Z", "2024-01-01T16:00:00Z"},
      {"recent", "2023-12-01T16:00:00Z", "2024-01-01T16:00:00Z"},
      {"last1000weeks", "2014-01-02T16:00:00Z", "2024-01-01T16:00:00Z"}}},
};

TEST(QueryIntentParserTest, TimeRangesInThreeZones) {
  for (const Zone& zone : kZones) {
    // Created inside the loop, so each zone's setting ends with its own pass.
    ScopedTimeZone tz(zone.name);
    const UtcTime now = At(zone.now);
    for (const Phrase& phrase : kPhrases) {
      // Adds the zone and phrase to any failure message, since all combinations share the same
      // assertions.
      SCOPED_TRACE(std::string(zone.name) + " / " + phrase.text);
      const Range* range = nullptr;
      for (const Range& r : zone.ranges) {
        // Compared as strings, because comparing the two pointers would not compare their text.
        if (std::string(r.rule) == phrase.rule) range = &r;
      }
      // The range is dereferenced below, so a rule without an entry must stop the test here.
      ASSERT_NE(range, nullptr);
      EXPECT_EQ(QueryIntentParser::Classify(std::string(phrase.text)), QueryKind::TimeRange);
      const QueryIntent intent = QueryIntentParser::Parse(QueryKind::TimeRange, phrase.text, now);
      ASSERT_TRUE(intent.Start && intent.End);
      // Compared as text, so a failure shows both instants in readable form.
      EXPECT_EQ(intent.Start->ToText(), At(range->start).ToText());
      EXPECT_EQ(intent.End->ToText(), At(range->end).ToText());
      EXPECT_LT(*intent.Start, *intent.End);
      EXPECT_FALSE(intent.Flagged);
      // A time phrase may fill only the two dates; a value in another field would narrow the
      // search further.
      EXPECT_FALSE(intent.Kind || intent.SourceType || intent.Text || intent.LabelA || intent.LabelB);
    }
  }
}

TEST(QueryIntentParserTest, RuleOrderAndSpanEdges) {
  ScopedTimeZone tz("Asia/Shanghai");
  const UtcTime now = At("2024-01-01T00:00:00Z");
  // Fixes the kind and the time, so each check below depends on the text alone. "Now" is 08:00 on
  // Monday, 1 January 2024, in Shanghai.
  auto parse = [&](const char* text) { return QueryIntentParser::Parse(QueryKind::TimeRange, text, now); };
  // Today wins over this week.
  EXPECT_EQ(parse("today and this week"), parse("today"));
  // Here the week is named first and today still wins, so the order of the rules decides, not the
  // position in the text.
  EXPECT_EQ(parse("本周今天"), parse("今天"));
  // Last 5 weeks = 35 days.
  EXPECT_EQ(parse("last 5 weeks").Start, At("2023-11-26T16:00:00Z"));
  // Last 0 days falls through to the recent words, or to nothing.
  EXPECT_EQ(parse("最近0天"), parse("最近"));
  // The English phrase has no "recent" word to fall back on, whereas the Chinese one still
  // contains it after its count is rejected.
  EXPECT_TRUE(parse("last 0 days").IsEmpty());
  // A count beyond 32 bits is no count; 2^31-1 weeks is capped, not wrapped.
  EXPECT_TRUE(parse("last 99999999999 days").IsEmpty());
  // Both counts lie beyond the 3650-day limit, so they give the same start.
  EXPECT_EQ(parse("last 2147483647 days"), parse("last 1000 weeks"));
  // Only the first span counts.
  EXPECT_EQ(parse("last 3 days or last 2 weeks"), parse("last 3 days"));
  // A time-range query without a recognised word gives an empty intent.
  EXPECT_TRUE(parse("meeting notes").IsEmpty());
}

// Dates are read only for time-range queries. The other kinds get the word "yesterday" and must
// still return an empty intent, and a flagged query sets its flag but no dates.
TEST(QueryIntentParserTest, ParseOfOtherKinds) {
  for (QueryKind kind : {QueryKind::General, QueryKind::Simple, QueryKind::Related, QueryKind::Special}) {
    EXPECT_TRUE(QueryIntentParser::Parse(kind, "yesterday", UtcTime::FromCivil(2026, 1, 15)).IsEmpty());
  }
  const QueryIntent flagged = QueryIntentParser::Parse(QueryKind::Flagged, "follow-ups from yesterday",
                                                               UtcTime::FromCivil(2026, 1, 15));
  EXPECT_TRUE(flagged.Flagged);
  EXPECT_FALSE(flagged.Start || flagged.End);
  // A missing local time stays missing instead of turning into some default instant.
  EXPECT_EQ(QueryIntentParser::ToUtc(std::nullopt), std::nullopt);
}

// Fixes the order in which the kinds are tried where a phrase fits several: special comes before
// time range, and time range before the fallback. Text that matches no pattern is simple when it
// is a single short word and general when it is a longer phrase, while missing or blank text is
// general, including text made up of a full-width space.
TEST(QueryIntentParserTest, ClassifyTable) {
  struct Case {
    // Optional, so that a missing query can be tested apart from an empty one.
    std::optional<std::string> text;
    QueryKind kind;
  } cases[] = {
      {std::nullopt, QueryKind::General},
      {"", QueryKind::General},
      {" \t\u3000", QueryKind::General},
      {"coffee", QueryKind::Simple},
      {"咖啡", QueryKind::Simple},
      {"notes about the coffee machine", QueryKind::General},
      {"How many notes did I take yesterday", QueryKind::Special},  // special beats time range
      {"昨天记了多少条", QueryKind::Special},
      {"open FOLLOW-UP items", QueryKind::Flagged},  // flagged ignores case
      {"Todo", QueryKind::Flagged},
      {"待办事项", QueryKind::Flagged},
      {"what did I do yesterday?", QueryKind::TimeRange},  // time range beats the fallback
      {"related to the trip", QueryKind::Related},
      {"RELATED to the trip", QueryKind::General},  // other patterns respect case
      {"和旅行相关的", QueryKind::Related},
      {"where is my passport", QueryKind::Special},
      {"护照在哪", QueryKind::Special},
      {"TODAY plans", QueryKind::General},
  };
  for (const Case& c : cases) {
    // Prints the phrase on failure, with a marker for the missing one, which has no text to show.
    EXPECT_EQ(QueryIntentParser::Classify(c.text), c.kind) << c.text.value_or("<none>");
  }
  EXPECT_EQ(QueryKindName(QueryKind::TimeRange), "timerange");
}

}  // namespace
}  // namespace quelo
