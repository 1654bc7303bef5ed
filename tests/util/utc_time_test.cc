/*
 * Pins the text form of UtcTime, its parser and its conversions from and to local time. Values are
 * built from civil parts, Unix seconds or text and compared directly or through ToText(). Where a
 * result depends on the process time zone, a ScopedTimeZone sets it first, so the machine's own
 * zone has no influence.
 */
#include "util/utc_time.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quelo {
namespace {

TEST(UtcTimeTest, DefaultIsTheMinimumAndFormatsAtFixedWidth) {
  EXPECT_TRUE(UtcTime().IsMin());
  EXPECT_EQ(UtcTime().ToText(), "0001-01-01T00:00:00.000000Z");
  EXPECT_EQ(UtcTime::FromUnixSeconds(0).ToText(), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(UtcTime::FromCivil(2026, 12, 16, 22, 49, 25, 123456).ToText(), "2026-12-16T22:49:25.123456Z");
  EXPECT_EQ(UtcTime::Max().ToText(), "9999-12-31T23:59:59.999999Z");
}

TEST(UtcTimeTest, TextOrderIsTimeOrderAndRoundTrips) {
  const UtcTime a = UtcTime::FromCivil(2024, 2, 29, 23, 59, 59, 999999);
  // The added microsecond carries from the last instant of 29 February through every smaller field
  // into 1 March.
  const UtcTime b = a + Micros(1);
  EXPECT_LT(a.ToText(), b.ToText());
  EXPECT_EQ(UtcTime::Parse(a.ToText()), a);
  EXPECT_EQ(UtcTime::Parse(b.ToText()), b);
  EXPECT_EQ(b.ToText(), "2024-03-01T00:00:00.000000Z");
}

TEST(UtcTimeTest, ParseHonoursDesignatorsAndRejectsJunk) {
  testing::ScopedTimeZone tz("Europe/Berlin");
  const auto base = UtcTime::FromCivil(2024, 1, 2, 3, 4, 5);
  EXPECT_EQ(UtcTime::Parse("2024-01-02T03:04:05Z"), base);
  EXPECT_EQ(UtcTime::Parse("2024-01-02T05:04:05+02:00"), base);
  EXPECT_EQ(UtcTime::Parse("2024-01-02T05:04:05+0200"), base);
  EXPECT_EQ(UtcTime::Parse("2024-01-02 04:04:05"), base);  // no designator: local (UTC+1)
  EXPECT_EQ(UtcTime::Parse("2024-01-02T03:04:05.1234567Z"), base + Micros(123456));  // 7th digit cut
  // A bare date means local midnight; Berlin is at UTC+1 in January, hence 23:00Z the day before.
  EXPECT_EQ(UtcTime::Parse("2024-01-02"), UtcTime::FromCivil(2024, 1, 1, 23, 0, 0));
  for (const char* bad : {"", "   ", "yesterday", "2024-13-01", "2024-02-30", "2024-01-02T25:00", "2024-01-02Zx",
                          "2024-01-02T03:04:05.Z"}) {
    EXPECT_FALSE(UtcTime::Parse(bad).has_value()) << bad;
  }
}

TEST(UtcTimeTest, LocalTimeFollowsTheProcessZoneAcrossChanges) {
  {
    // Santiago skipped 2022-09-11 00:00..00:59 (UTC-4 -> UTC-3): midnight
    // does not exist, the day starts at 01:00 local = 04:00Z.
    testing::ScopedTimeZone tz("America/Santiago");
    EXPECT_EQ(UtcTime::FromLocal(2022, 9, 11).ToText(), "2022-09-11T04:00:00.000000Z");
    EXPECT_EQ(UtcTime::FromLocal(2022, 9, 10).ToText(), "2022-09-10T04:00:00.000000Z");
    EXPECT_EQ(UtcTime::FromLocal(2022, 9, 12).ToText(), "2022-09-12T03:00:00.000000Z");
  }
  {
    // Berlin fell back on 2024-10-27: 02:30 happened twice; take the earlier.
    testing::ScopedTimeZone tz("Europe/Berlin");
    // The earlier 02:30 is still summer time, UTC+2, so it is 00:30Z; the later one would be
    // 01:30Z.
    EXPECT_EQ(UtcTime::FromLocal(2024, 10, 27, 2, 30).ToText(), "2024-10-27T00:30:00.000000Z");
    // A time inside the gap gives the instant of the jump, 01:00Z, when local clocks go from 02:00
    // to 03:00.
    EXPECT_EQ(UtcTime::FromLocal(2024, 3, 31, 2, 30).ToText(), "2024-03-31T01:00:00.000000Z");  // skipped hour
    const CivilTime local = UtcTime::FromCivil(2024, 7, 1, 12).ToLocal();
    EXPECT_EQ(local.hour, 14);
    EXPECT_EQ(local.utc_offset_seconds, 7200);
  }
}

}  // namespace
}  // namespace quelo
