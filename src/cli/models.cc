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

}  // namespace

// Lists the gateway's models with their prices, filtered and sorted.
int ModelsCommand(App& app, const Context& ctx, Globals& globals,
                  std::span<const std::string> args) {
  auto& set = app.MakeFlagSet("models", globals);
  bool json = false;
  bool reverse = false;
  std::string filter;
  std::string sort;
  set.BoolVar(&json, "json", false, "print selected models with gateway JSON fields");
  set.StringVar(&filter, "filter", "", "filter ID or name (case-insensitive)");
  set.StringVar(&sort, "sort", "id", "sort by id, input, output, or context");
  set.BoolVar(&reverse, "reverse", false, "reverse sort order");
  auto [positionals, err] = Parse(set, args);
  if (err || !positionals.empty()) {
    return app.UsageError(err, "models takes no arguments");
  }
  const std::optional<client::ModelSort> key = client::ParseModelSort(sort);
  if (!key) {
    return app.UsageError({}, "--sort must be id, input, output, or context");
  }
  // No API key is needed: the catalogue is public.
  auto run = Preamble(app, globals);
  if (!run) {
    return run.error();
  }
  const std::shared_ptr<const client::Client>& api = run->client;
  auto [req_ctx, release] = run->WithLimit(ctx, Clock::duration::zero());
  ScopeGuard guard(release);
  auto catalogue = client::Models(*api, req_ctx);
  if (!catalogue) {
    return ReportFailure(app, *run, catalogue.error());
  }
  std::vector<client::Model> selected = client::FilterModels(catalogue->value, filter);
  client::SortModels(selected, *key, reverse);

  if (json) {
    std::string out = client::SelectedModelsJSON(catalogue->raw, selected);
    if (!out.ends_with('\n')) {
      out += '\n';
    }
    app.WriteReceived(out);
  } else if (!selected.empty()) {
    app.Write(app.std_out, ModelsTable(selected));
  } else if (!filter.empty()) {
    app.Write(app.std_out,
              fmt::format("No models match {}. Run corvane models without --filter to list "
                          "all.\n",
                          text::Quote(filter)));
  } else {
    app.Write(app.std_out, "No models are available right now; retry corvane models later.\n");
  }
  return 0;
}

}  // namespace corvane::cli
