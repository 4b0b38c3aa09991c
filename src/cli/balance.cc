#include "cli/balance.h"

#include <fmt/format.h>

#include "cli/app.h"
#include "client/gateway_queries.h"
#include "platform/tabwriter.h"

namespace corvane::cli {

// Shows the account's balance, held funds and total spending.
int BalanceCommand(Invocation& call, const Context& ctx) {
  App& app = call.App;
  RunContext& run = call.Run;
  const std::shared_ptr<const client::Client>& api = run.Client;
  auto [req_ctx, release] = run.WithLimit(ctx, Clock::duration::zero());
  ScopeGuard guard(release);
  auto credits = client::FetchCredits(*api, req_ctx);
  if (!credits) {
    return ReportFailure(app, run, credits.error());
  }
  if (call.Flags.Switch("json")) {
    // Exactly as received for scripts; cleaned on a terminal, as a chat answer is.
    app.WriteReceived(credits->Raw + "\n");
    return 0;
  }
  // Amounts print as the gateway wrote them: 12.5 stays $12.5, a missing one is a lone "$".
  io::StringWriter out;
  tabwriter::Writer table(out);
  const client::Credits& c = credits->value;
  (void)table.Write(fmt::format("AVAILABLE USD\tHELD USD\tTOTAL SPENT USD\n${}\t${}\t${}\n",
                                c.Available, c.Held, c.TotalSpent));
  (void)table.Flush();
  app.Write(app.StdOut, out.str());
  return 0;
}

}  // namespace corvane::cli
