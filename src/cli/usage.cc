#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "cli/app.h"
#include "cli/usage_dates.h"

namespace corvane::cli {
namespace {

constexpr std::int64_t kMaxLimit = 500;
// The gateway counts offsets in 32 bits; offset plus a full page must still fit.
constexpr std::int64_t kMaxOffset = 2147483647 - kMaxLimit;

}  // namespace

// Shows daily usage per model, a page at a time.
int App::AccountUsage(const Context& /*ctx*/, Globals& globals,
                      std::span<const std::string> args) {
  auto& set = MakeFlagSet("usage", globals);
  bool json = false;
  std::string from;
  std::string to;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  set.BoolVar(&json, "json", false, "print the gateway's JSON");
  set.StringVar(&from, "from", "", "first UTC day (YYYY-MM-DD; defaults to 29 days before to)");
  set.StringVar(&to, "to", "", "last UTC day (YYYY-MM-DD; defaults to today)");
  set.Int64Var(&limit, "limit", 50, "daily model totals per page (1-500)");
  set.Int64Var(&offset, "offset", 0, "paging offset");
  auto [positionals, err] = Parse(set, args);
  if (err || !positionals.empty()) {
    return UsageError(err, "usage takes no arguments");
  }
  if (limit < 1 || limit > kMaxLimit) {
    return UsageError({}, fmt::format("--limit must be a whole number from 1 to {}", kMaxLimit));
  }
  if (offset < 0 || offset > kMaxOffset) {
    return UsageError({}, fmt::format("--offset must be a whole number from 0 to {}", kMaxOffset));
  }
  if (Error dates = CheckUsageDates(from, to, std::chrono::system_clock::now())) {
    return UsageError({}, dates.Message());
  }
  return NotBuilt("usage");
}

}  // namespace corvane::cli
