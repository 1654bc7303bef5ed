#pragma once
// UtcTime: an instant in UTC with microsecond precision, from
// 0001-01-01T00:00:00Z (the zero and minimum time) to 9999-12-31.
// The stored text form is fixed width ("2026-12-16T22:49:25.123456Z"), so
// text order equals time order. Local time always comes from the process
// time zone (TZ), through localtime_r / mktime.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelo {

using Micros = std::chrono::microseconds;

// Broken-down calendar time (UTC or local, as the function says).
struct CivilTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int microsecond = 0;
  int utc_offset_seconds = 0;  // for local times: local minus UTC
  int weekday = 0;             // 0 = Sunday
};

class UtcTime {
 public:
  constexpr UtcTime() = default;  // the minimum time

  static UtcTime Now();
  static constexpr UtcTime Min() { return UtcTime(); }
  static UtcTime Max();
  static UtcTime FromUnixMicros(int64_t micros);
  static UtcTime FromUnixSeconds(int64_t seconds) { return FromUnixMicros(seconds * 1000000); }
  static UtcTime FromUnixMillis(int64_t millis) { return FromUnixMicros(millis * 1000); }
  // Builds a UTC instant from calendar fields (no range check beyond the
  // arithmetic; out-of-range fields roll over like timegm).
  static UtcTime FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                           int microsecond = 0);
  // Interprets the fields as local time in the process time zone. A time
  // that does not exist (skipped by a daylight-saving change) moves forward
  // to the first instant that exists; an ambiguous one takes the earlier.
  static UtcTime FromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                           int microsecond = 0);

  int64_t MicrosSinceMin() const { return micros_; }
  int64_t UnixMicros() const;
  int64_t UnixSeconds() const;
  int64_t UnixMillis() const;
  bool IsMin() const { return micros_ == 0; }

  CivilTime ToCivilUtc() const;
  CivilTime ToLocal() const;

  // "yyyy-MM-ddTHH:mm:ss.ffffffZ", 27 characters.
  std::string ToText() const;
  // Round-trip parse: "yyyy-MM-dd", optionally followed by 'T' or ' ' and
  // "HH:mm[:ss[.fraction]]", optionally followed by 'Z' or an offset
  // ("+hh:mm", "+hhmm", "+hh"). Without a designator the text is local
  // time. Fractions beyond microseconds are cut. Blank or malformed: none.
  static std::optional<UtcTime> Parse(std::string_view text);

  UtcTime operator+(Micros d) const;
  UtcTime operator-(Micros d) const { return *this + (-d); }
  Micros operator-(UtcTime other) const { return Micros(micros_ - other.micros_); }
  auto operator<=>(const UtcTime&) const = default;

 private:
  explicit constexpr UtcTime(int64_t micros) : micros_(micros) {}
  int64_t micros_ = 0;  // microseconds since 0001-01-01T00:00:00Z
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);

}  // namespace quelo
