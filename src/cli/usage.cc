#include "cli/usage.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "cli/app.h"
#include "cli/usage_dates.h"
#include "client/gateway_queries.h"
#include "platform/tabwriter.h"
#include "platform/text.h"

namespace corvane::cli {
namespace {

constexpr std::int64_t kMaxLimit = 500;
// The gateway counts offsets in 32 bits; offset plus a full page must still fit.
constexpr std::int64_t kMaxOffset = 2147483647 - kMaxLimit;

}  // namespace

std::optional<int> CheckUsage(const Invocation& call) {
  App& app = call.App;
  const std::int64_t limit = call.Flags.Number("limit");
  const std::int64_t offset = call.Flags.Number("offset");
  if (limit < 1 || limit > kMaxLimit) {
    return app.UsageError({},
                          fmt::format("--limit must be a whole number from 1 to {}", kMaxLimit));
  }
  if (offset < 0 || offset > kMaxOffset) {
    return app.UsageError({},
                          fmt::format("--offset must be a whole number from 0 to {}", kMaxOffset));
  }
  if (Error dates = CheckUsageDates(call.Flags.Text("from"), call.Flags.Text("to"), app.Now())) {
    return app.UsageError({}, dates.Message());
  }
  return std::nullopt;
}

// Shows daily usage per model, a page at a time.
int UsageCommand(Invocation& call, const Context& ctx) {
  App& app = call.App;
  RunContext& run = call.Run;
  const bool json = call.Flags.Switch("json");
  const std::int64_t limit = call.Flags.Number("limit");
  const std::shared_ptr<const client::Client>& api = run.Client;
  auto [req_ctx, release] = run.WithLimit(ctx, Clock::duration::zero());
  ScopeGuard guard(release);
  const client::UsageQuery query{call.Flags.Text("from"), call.Flags.Text("to"), limit,
                                 call.Flags.Number("offset")};
  auto page = client::Usage(*api, req_ctx, query);
  if (!page) {
    return ReportFailure(app, run, page.error());
  }
  if (json) {
    // Exactly as received for scripts; cleaned on a terminal, as a chat answer is.
    app.WriteReceived(page->Raw + "\n");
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
  app.Write(app.StdOut, out.str());
  // The next page over the range the gateway actually used, so the line can be run as it is;
  // an offset this command would refuse (the gateway's -1, say) makes a line that cannot run,
  // so none is printed.
  auto next = client::NextUsageQuery(page->value, limit);
  if (next && next->Offset >= 0 && next->Offset <= kMaxOffset) {
    app.Write(app.StdErr,
              fmt::format("More usage: corvane usage --from {} --to {} --limit {} --offset {}\n",
                          text::TerminalCell(next->From), text::TerminalCell(next->To), next->Limit,
                          next->Offset));
  }
  return 0;
}

}  // namespace corvane::cli
