#include "cli/models.h"

#include <fmt/format.h>

#include "cli/app.h"
#include "client/gateway_queries.h"
#include "platform/tabwriter.h"
#include "platform/text.h"

namespace corvane::cli {
namespace {

constexpr std::string_view kPriceNote = "Customer prices in USD per 1M tokens (fee included).\n";
constexpr std::string_view kTableHeader = "MODEL\tCONTEXT\tIN $/1M\tOUT $/1M\tTOOLS\tNAME\n";

// The catalogue as a table. IDs and names come from the gateway: they are cleaned of control
// characters and kept to their one line and column before they reach the terminal.
std::string ModelsTable(const std::vector<client::Model>& models) {
  io::StringWriter out;
  tabwriter::Writer table(out);
  (void)table.Write(kTableHeader);
  for (const client::Model& m : models) {
    (void)table.Write(fmt::format(
        "{}\t{}\t{}\t{}\t{}\t{}\n", text::TerminalCell(m.ID), client::ContextLabel(m.ContextLength),
        client::USDLabel(m.PromptPerM), client::USDLabel(m.CompletionPerM), client::ToolsLabel(m),
        text::TerminalCell(m.Name)));
  }
  (void)table.Flush();
  return std::string(kPriceNote) + out.str();
}

std::vector<Choice> SortWords() {
  std::vector<Choice> words;
  for (const client::ModelSortName& sort : client::ModelSortNames()) {
    words.push_back({sort.Name, static_cast<int>(sort.Key)});
  }
  return words;
}

}  // namespace

// Compared exactly: "Input" is no order.
const ChoiceSet kSortChoices{&SortWords};

// Lists the gateway's models with their prices, filtered and sorted. No API key is needed: the
// catalogue is public.
int ModelsCommand(Invocation& call, const Context& ctx) {
  App& app = call.App;
  RunContext& run = call.Run;
  const bool json = call.Flags.Switch("json");
  const std::string& filter = call.Flags.Text("filter");
  const client::ModelSort key = call.Flags.Chosen<client::ModelSort>("sort").value();
  const std::shared_ptr<const client::Client>& api = run.Client;
  auto [req_ctx, release] = run.WithLimit(ctx, Clock::duration::zero());
  ScopeGuard guard(release);
  auto catalogue = client::Models(*api, req_ctx);
  if (!catalogue) {
    return ReportFailure(app, run, catalogue.error());
  }
  std::vector<client::Model> selected = client::FilterModels(catalogue->value, filter);
  client::SortModels(selected, key, call.Flags.Switch("reverse"));

  if (json) {
    std::string out = client::SelectedModelsJSON(catalogue->Raw, selected);
    if (!out.ends_with('\n')) {
      out += '\n';
    }
    app.WriteReceived(out);
  } else if (!selected.empty()) {
    app.Write(app.StdOut, ModelsTable(selected));
  } else if (!filter.empty()) {
    app.Write(app.StdOut,
              fmt::format("No models match {}. Run corvane models without --filter to list "
                          "all.\n",
                          text::Quote(filter)));
  } else {
    app.Write(app.StdOut, "No models are available right now; retry corvane models later.\n");
  }
  return 0;
}

}  // namespace corvane::cli
