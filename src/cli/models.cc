#include "cli/app.h"

namespace corvane::cli {

// Lists the gateway's models with their prices, filtered and sorted.
int App::Models(const Context& /*ctx*/, Globals& globals, std::span<const std::string> args) {
  auto& set = MakeFlagSet("models", globals);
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
    return UsageError(err, "models takes no arguments");
  }
  if (sort != "id" && sort != "input" && sort != "output" && sort != "context") {
    return UsageError({}, "--sort must be id, input, output, or context");
  }
  return NotBuilt("models");
}

}  // namespace corvane::cli
