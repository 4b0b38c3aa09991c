#include "platform/timefmt.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace corvane::timefmt {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;

// Reads n ASCII digits at s[pos]; false when any of them is missing or not a digit.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& value) {
  if (pos + n > s.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

std::optional<std::chrono::sys_days> Day(unsigned y, unsigned m, unsigned d) {
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                        std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days(ymd);
}

// Date and clock of t in UTC: "YYYY-MM-DDTHH:MM:SS".
std::string Civil(std::chrono::sys_seconds t) {
  const auto day = floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<seconds> clock{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace

std::optional<std::chrono::sys_days> ParseDate(std::string_view s) {
  unsigned y = 0;
  unsigned m = 0;
  unsigned d = 0;
  if (s.size() != 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  return Day(y, m, d);
}

std::string FormatDate(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

Result<Time> ParseRFC3339(std::string_view s) {
  const Error bad =
      Error::New(fmt::format("parsing time {}: not an RFC 3339 time", text::Quote(s)));
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  if (s.size() < 20 || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second) || hour > 23 ||
      minute > 59 || second > 59) {
    return Fail(bad);
  }
  const auto day = ParseDate(s.substr(0, 10));
  if (!day) {
    return Fail(bad);
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ++pos;
    }
    const std::size_t n = pos - start;
    if (n == 0 || n > 9) {
      return Fail(bad);
    }
    for (std::size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < n ? static_cast<std::int32_t>(s[start + i] - '0') : 0);
    }
  }
  seconds offset{0};
  if (pos + 1 == s.size() && s[pos] == 'Z') {
    // UTC.
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    unsigned oh = 0;
    unsigned om = 0;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(bad);
    }
    offset = seconds((s[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60));
  } else {
    return Fail(bad);
  }
  const std::chrono::sys_seconds t =
      *day + std::chrono::hours(hour) + std::chrono::minutes(minute) + seconds(second) - offset;
  // An offset may carry the instant out of the four-digit years, where it could not be
  // written back in this form.
  const std::chrono::sys_seconds first = std::chrono::sys_days(std::chrono::year(0) / 1 / 1);
  const std::chrono::sys_seconds end = std::chrono::sys_days(std::chrono::year(10000) / 1 / 1);
  if (t < first || t >= end) {
    return Fail(bad);
  }
  return Time{t, nanos};
}

std::string FormatRFC3339(const Time& t, bool with_fraction) {
  std::string out = Civil(t.Seconds);
  if (with_fraction && t.Nanos != 0) {
    std::string frac = fmt::format("{:09}", t.Nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t, seconds utc_offset) {
  const auto ms = floor<std::chrono::milliseconds>(t) + utc_offset;
  const auto whole = floor<seconds>(ms);
  std::string out = Civil(whole) + fmt::format(".{:03}", (ms - whole).count());
  if (utc_offset.count() == 0) {
    return out + "Z";
  }
  const std::int64_t off = utc_offset.count();
  const std::int64_t mag = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
}

}  // namespace corvane::timefmt
