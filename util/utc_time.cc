/*
 * Converts between an instant, held as one int64_t of microseconds, and calendar fields, text and
 * local time. Conversions go through Unix time: FromCivil and ToCivilUtc use the day-number pair
 * DaysFromCivil and CivilFromDays, while ToLocal asks the C library for the zone's offset.
 * FromLocal searches for its answer by trying offsets that ToLocal reports. Parse checks the
 * fields before building, because FromCivil lets them roll over.
 */
#include "util/utc_time.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <algorithm>
#include <limits>

namespace quelo {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochSeconds = 62135596800;
constexpr int64_t kUnixEpochMicros = kUnixEpochSeconds * kMicrosPerSecond;

// Rounds toward minus infinity where '/' rounds toward zero, so times before 1970 land in the
// right second or day: FloorDiv(-1, 1000000) is -1, not 0. With a positive b, the remainder left
// over is then never negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool AtEnd() const { return i >= s.size(); }
  bool Take(char c) {
    if (!AtEnd() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  bool Digits(int n, int* out) {
    // On failure *out keeps its old value but the cursor may have moved, so the caller must give
    // up rather than try another form.
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (AtEnd() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i++] - '0');
    }
    *out = v;
    return true;
  }
};

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Counts years from 1 March, so the leap day comes last and one formula gives the month starts.
// For 2024-03-01: era 5, yoe 24, doy 0, doe 24 * 365 + 6 = 8766, and 5 * 146097 + 8766 - 719468 =
// 19783.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates, so a negative year is shifted first to keep yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the era's last day, 146096, plain division
  // would give year 400; the corrected 145999 / 365 gives 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = y + (*month <= 2);
}

UtcTime UtcTime::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return FromUnixMicros(std::chrono::duration_cast<Micros>(now).count());
}

UtcTime UtcTime::Max() { return FromCivil(9999, 12, 31, 23, 59, 59, 999999); }

UtcTime UtcTime::FromUnixMicros(int64_t micros) { return UtcTime(micros + kUnixEpochMicros); }

UtcTime UtcTime::FromCivil(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  // Normalise the month first so DaysFromCivil sees 1..12.
  int64_t y = year + FloorDiv(month - 1, 12);
  // Month 13 becomes January of the next year; month 0 becomes December of the previous one, as
  // FloorDiv(-1, 12) is -1.
  const unsigned m = static_cast<unsigned>((month - 1) - FloorDiv(month - 1, 12) * 12 + 1);
  // The day is added outside DaysFromCivil, which takes it unsigned, so day 0 or day 40 rolls
  // over.
  const int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  const int64_t unix_micros = days * kMicrosPerDay +
                              (static_cast<int64_t>(hour) * 3600 + minute * 60 + second) * kMicrosPerSecond +
                              microsecond;
  return FromUnixMicros(unix_micros);
}

UtcTime UtcTime::FromLocal(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  // Microseconds are left out because wall_of yields whole seconds and the two are compared for
  // equality.
  const UtcTime wall = FromCivil(year, month, day, hour, minute, second);
  auto wall_of = [](UtcTime t) {
    const CivilTime c = t.ToLocal();
    return FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second);
  };
  // The offsets in effect around the wall time (read as if it were UTC);
  // a day on each side covers every real-world transition.
  int64_t lowest = std::numeric_limits<int64_t>::max(), highest = std::numeric_limits<int64_t>::min();
  std::optional<UtcTime> best;
  for (int64_t days : {-1, 0, 1}) {
    const int64_t offset = int64_t{(wall + Micros(days * kMicrosPerDay)).ToLocal().utc_offset_seconds};
    lowest = std::min(lowest, offset);
    highest = std::max(highest, offset);
    const UtcTime candidate = wall - Micros(offset * kMicrosPerSecond);
    // An offset counts only if converting back gives the same wall time. Where clocks go from +2h
    // to +1h at 01:00Z, 02:30 matches both 00:30Z and 01:30Z, and 00:30Z wins.
    if (wall_of(candidate) == wall && (!best || candidate < *best)) best = candidate;  // earlier of two
  }
  if (best) return *best + Micros(microsecond);
  // The wall time was skipped by a change to a later offset: answer the
  // transition itself, the first instant whose wall time is at or after it.
  int64_t lo = (wall - Micros(highest * kMicrosPerSecond)).UnixSeconds();
  // Where clocks go from +1h to +2h at 01:00Z, 02:30 never occurs: lo is 00:30Z and hi is 01:30Z.
  // The loop keeps lo's wall time before the wanted one and hi's at or after it, so hi closes on
  // 01:00Z, local 03:00. The microsecond argument is not added in this case.
  int64_t hi = (wall - Micros(lowest * kMicrosPerSecond)).UnixSeconds();
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (wall_of(FromUnixSeconds(mid)) >= wall) hi = mid; else lo = mid;
  }
  return FromUnixSeconds(hi);
}

int64_t UtcTime::UnixMicros() const { return micros_ - kUnixEpochMicros; }
int64_t UtcTime::UnixSeconds() const { return FloorDiv(UnixMicros(), kMicrosPerSecond); }
int64_t UtcTime::UnixMillis() const { return FloorDiv(UnixMicros(), 1000); }

CivilTime UtcTime::ToCivilUtc() const {
  const int64_t unix_micros = UnixMicros();
  const int64_t days = FloorDiv(unix_micros, kMicrosPerDay);
  const int64_t rem = unix_micros - days * kMicrosPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  CivilTime c;
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  const int64_t secs = rem / kMicrosPerSecond;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.microsecond = static_cast<int>(rem % kMicrosPerSecond);
  // days % 7 is -6..6, and adding 11 makes it positive: day 0 gives 4, day -1 gives 3.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

CivilTime UtcTime::ToLocal() const {
  const time_t t = static_cast<time_t>(UnixSeconds());
  std::tm lt{};
  // When the C library cannot convert the time, the fields are UTC and the offset stays 0.
  if (!localtime_r(&t, &lt)) return ToCivilUtc();
  CivilTime c;
  c.year = lt.tm_year + 1900;
  c.month = lt.tm_mon + 1;
  c.day = lt.tm_mday;
  c.hour = lt.tm_hour;
  c.minute = lt.tm_min;
  c.second = lt.tm_sec;
  c.microsecond = static_cast<int>(UnixMicros() - UnixSeconds() * kMicrosPerSecond);
  c.utc_offset_seconds = static_cast<int>(lt.tm_gmtoff);
  c.weekday = lt.tm_wday;
  return c;
}

std::string UtcTime::ToText() const {
  const CivilTime c = ToCivilUtc();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.microsecond);
}

std::optional<UtcTime> UtcTime::Parse(std::string_view text) {
  // Trim ASCII and common white space around the text.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  Cursor c{text};
  int year, month, day, hour = 0, minute = 0, second = 0, micros = 0;
  if (!c.Digits(4, &year) || !c.Take('-') || !c.Digits(2, &month) || !c.Take('-') || !c.Digits(2, &day)) {
    return std::nullopt;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  if (c.Take('T') || c.Take(' ')) {
    if (!c.Digits(2, &hour) || !c.Take(':') || !c.Digits(2, &minute)) return std::nullopt;
    if (c.Take(':')) {
      if (!c.Digits(2, &second)) return std::nullopt;
      if (c.Take('.') || c.Take(',')) {
        int digits = 0;
        while (!c.AtEnd() && std::isdigit(static_cast<unsigned char>(text[c.i]))) {
          // Digits past the sixth are consumed but not used. Shorter fractions are scaled up
          // below: ".5" gives 5, then 500000.
          if (digits < 6) micros = micros * 10 + (text[c.i] - '0');
          ++digits;
          ++c.i;
        }
        if (digits == 0) return std::nullopt;
        for (int k = digits; k < 6; ++k) micros *= 10;
      }
    }
    // A leap second written as :60 is refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }
  std::optional<int> offset_seconds;
  if (c.Take('Z') || c.Take('z')) {
    offset_seconds = 0;
  } else if (!c.AtEnd() && (text[c.i] == '+' || text[c.i] == '-')) {
    const int sign = text[c.i] == '-' ? -1 : 1;
    ++c.i;
    int oh = 0, om = 0;
    if (!c.Digits(2, &oh)) return std::nullopt;
    if (c.Take(':')) {
      if (!c.Digits(2, &om)) return std::nullopt;
    } else if (!c.AtEnd()) {
      if (!c.Digits(2, &om)) return std::nullopt;
    }
    if (oh > 14 || om > 59) return std::nullopt;
    offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (!c.AtEnd()) return std::nullopt;
  if (offset_seconds) {
    // The offset is local minus UTC, so it is subtracted: 12:00+05:30 is 12:00 less 19800 seconds,
    // 06:30Z.
    return FromCivil(year, month, day, hour, minute, second, micros) - Micros(int64_t{*offset_seconds} * kMicrosPerSecond);
  }
  return FromLocal(year, month, day, hour, minute, second, micros);
}

UtcTime UtcTime::operator+(Micros d) const {
  // A result before the minimum time stops there, also for operator-(Micros), which calls this.
  // There is no cap at Max().
  const int64_t v = micros_ + d.count();
  return UtcTime(v < 0 ? 0 : v);
}

}  // namespace quelo
