#include "cli/usage.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "cli/app.h"
#include "cli/usage_dates.h"
#include "cli/usage_err.h"
#include "client/gateway_queries.h"
#include "platform/tabwriter.h"
#include "platform/text.h"

namespace corvane::cli {
namespace {

constexpr std::int64_t kMaxLimit = 500;
// The gateway counts offsets in 32 bits; offset plus a full page must still fit.
constexpr std::int64_t kMaxOffset = 2147483647 - kMaxLimit;

}  // namespace

// Shows daily usage per model, a page at a time.
int UsageCommand(App& app, const Context& ctx, Globals& globals,
                 std::span<const std::string> args) {
  auto& set = app.MakeFlagSet("usage", globals);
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
    return app.UsageError(err, "usage takes no arguments");
  }
  if (limit < 1 || limit > kMaxLimit) {
    return app.UsageError({},
                          fmt::format("--limit must be a whole number from 1 to {}", kMaxLimit));
  }
  if (offset < 0 || offset > kMaxOffset) {
    return app.UsageError({},
                          fmt::format("--offset must be a whole number from 0 to {}", kMaxOffset));
  }
  if (Error dates = CheckUsageDates(from, to, app.Now())) {
    return app.UsageError({}, dates.Message());
  }
  auto run = Preamble(app, globals);
  if (!run) {
    return run.error();
  }
  const std::shared_ptr<const client::Client>& api = run->client;
  auto [req_ctx, release] = run->WithLimit(ctx, Clock::duration::zero());
  ScopeGuard guard(release);
  const client::UsageQuery query{from, to, limit, offset};
  auto page = client::Usage(*api, req_ctx, query);
  if (!page) {
    return ReportFailure(app, *run, page.error());
  }
  if (json) {
    // Exactly as received for scripts; cleaned on a terminal, as a chat answer is.
    app.WriteReceived(page->raw + "\n");
    return 0;
  }
  io::StringWriter out;
  tabwriter::Writer table(out);
  (void)table.Write("UTC DAY\tMODEL\tREQUESTS\tINPUT TOKENS\tOUTPUT TOKENS\tCOST USD\n");
  // Days and model names come from the gateway: cleaned of control characters, like every
  // gateway text that reaches a terminal, and kept to their one line and column.
  for (const client::UsageRow& row : page->value.Data) {
    (void)table.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t${}\n", text::TerminalCell(row.Day),
                                  text::TerminalCell(row.Model), row.Requests, row.PromptTokens,
                                  row.CompletionTokens, row.Cost));
  }
  (void)table.Flush();
  app.Write(app.std_out, out.str());
  // The next page over the range the gateway actually used, so the line can be run as it is;
  // an offset this command would refuse (the gateway's -1, say) makes a line that cannot run,
  // so none is printed.
  auto next = client::NextUsageQuery(page->value, limit);
  if (next && next->Offset >= 0 && next->Offset <= kMaxOffset) {
    app.Write(app.std_err,
              fmt::format("More usage: corvane usage --from {} --to {} --limit {} --offset {}\n",
                          text::TerminalCell(next->From), text::TerminalCell(next->To), next->Limit,
                          next->Offset));
  }
  return 0;
}

}  // namespace corvane::cli
