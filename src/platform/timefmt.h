#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

// Calendar dates and RFC 3339 times, all in the proleptic Gregorian calendar with four-digit
// years. Parsing is strict: a text either has exactly the documented form or is refused.
namespace corvane::timefmt {

// An instant to the nanosecond over the whole range of four-digit years (a system_clock
// time point holds only about 1678 to 2262). The default value is the zero time,
// 0001-01-01T00:00:00Z, which stands for "not given".
struct Time {
  static constexpr std::chrono::sys_seconds kZero{std::chrono::seconds{-62'135'596'800}};

  std::chrono::sys_seconds Seconds = kZero;  // whole seconds, rounded down
  std::int32_t Nanos = 0;                    // 0 to 999,999,999 after seconds

  bool IsZero() const { return Seconds == kZero && Nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// A UTC calendar day written exactly as YYYY-MM-DD (four, two and two ASCII digits) that
// exists in the calendar; nullopt otherwise ("2024-02-30" and "2024-1-5" are refused). The
// day stands for its midnight UTC.
std::optional<std::chrono::sys_days> ParseDate(std::string_view s);
// The day as YYYY-MM-DD.
std::string FormatDate(std::chrono::sys_days day);

// Parses "2027-01-31T00:00:00Z", "2027-01-31T01:00:00.5+01:00" and the like: upper-case T
// and Z, a real date, hours 00-23, minutes and seconds 00-59 (no leap second), an optional
// fraction of one to nine digits, and a zone of Z or +hh:mm / -hh:mm. The instant must stay
// within years 0000-9999 once the offset is applied.
Result<Time> ParseRFC3339(std::string_view s);

// The instant in UTC with "Z": "2027-01-31T00:00:00Z", or "2027-01-31T00:00:00.25Z" when
// with_fraction and the instant has one (its digits without trailing zeros). Years 0000-9999;
// the zero time formats as "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Time& t, bool with_fraction = true);

// The instant as local wall time at the given offset from UTC, with milliseconds and the
// numeric offset, or "Z" for a zero offset: "2026-12-16T09:41:07.123+01:00". The fraction
// is cut off, not rounded, so a time never shows a later millisecond than it has reached.
std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t,
                                std::chrono::seconds utc_offset);

// The local time zone's offset from UTC at instant t (0 when it cannot be told).
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t);

}  // namespace corvane::timefmt
