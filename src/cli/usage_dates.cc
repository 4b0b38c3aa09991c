#include "cli/usage_dates.h"

#include <fmt/format.h>

namespace corvane::cli {
namespace {

constexpr int kMaxDays = 92;

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) {
    n = n * 10 + (c - '0');
  }
  return n;
}

Error RangeError() {
  return Error::New(fmt::format(
      "--from and --to must describe an inclusive range of at most {} UTC days", kMaxDays));
}

}  // namespace

std::optional<std::chrono::sys_days> ParseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !Digits(s.substr(0, 4)) ||
      !Digits(s.substr(5, 2)) || !Digits(s.substr(8, 2))) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(Number(s.substr(0, 4))),
                                        std::chrono::month(static_cast<unsigned>(Number(s.substr(5, 2)))),
                                        std::chrono::day(static_cast<unsigned>(Number(s.substr(8, 2))))};
  if (!ymd.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days(ymd);
}

Error CheckUsageDates(std::string_view from, std::string_view to,
                      std::chrono::system_clock::time_point now) {
  using std::chrono::days;
  std::optional<std::chrono::sys_days> to_day;
  if (!to.empty()) {
    to_day = ParseDay(to);
    if (!to_day) {
      return Error::New("--to must be a UTC date (YYYY-MM-DD)");
    }
  }
  if (from.empty()) {
    return {};
  }
  const auto from_day = ParseDay(from);
  if (!from_day) {
    return Error::New("--from must be a UTC date (YYYY-MM-DD)");
  }
  if (to_day) {
    if (*from_day > *to_day) {
      return Error::New("--from must not be after --to");
    }
    if (*to_day - *from_day > days(kMaxDays - 1)) {
      return RangeError();
    }
    return {};
  }
  // Without --to the gateway picks "today", whose UTC date may differ from ours by a day
  // either way; allow for it.
  const auto today = std::chrono::floor<days>(now);
  if (*from_day > today + days(1)) {
    return Error::New("--from is after today (UTC)");
  }
  if (today - *from_day > days(kMaxDays)) {
    return RangeError();
  }
  return {};
}

}  // namespace corvane::cli
