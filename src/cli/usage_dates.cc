/*
 * Validates the usage command's --from and --to texts against a given time before any request is
 * sent, returning an empty Error when they pass. Each given text must parse as a UTC date. With
 * both, the span is checked inclusively; with only --from, it is checked against today's UTC date,
 * with one day of slack.
 */
#include "cli/usage_dates.h"

#include <optional>

#include <fmt/format.h>

#include "platform/timefmt.h"

namespace corvane::cli {
namespace {

constexpr int kMaxDays = 92;

Error RangeError() {
  return Error::New(fmt::format(
      "--from and --to must describe an inclusive range of at most {} UTC days", kMaxDays));
}

}  // namespace

Error CheckUsageDates(std::string_view from, std::string_view to,
                      std::chrono::system_clock::time_point now) {
  using std::chrono::days;
  std::optional<std::chrono::sys_days> to_day;
  if (!to.empty()) {
    to_day = timefmt::ParseDate(to);
    if (!to_day) {
      return Error::New("--to must be a UTC date (YYYY-MM-DD)");
    }
  }
  if (from.empty()) {
    return {};
  }
  const auto from_day = timefmt::ParseDate(from);
  if (!from_day) {
    return Error::New("--from must be a UTC date (YYYY-MM-DD)");
  }
  if (to_day) {
    if (*from_day > *to_day) {
      return Error::New("--from must not be after --to");
    }
    // Inclusive counting: day 0 to day 91 differ by 91 and span 92 days, so they pass; day 0 to
    // day 92 fails.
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
