#include "cli/app.h"

namespace corvane::cli {

// Shows the account's balance, held funds and total spending.
int App::Balance(const Context& /*ctx*/, Globals& globals, std::span<const std::string> args) {
  auto& set = MakeFlagSet("balance", globals);
  bool json = false;
  set.BoolVar(&json, "json", false, "print the gateway's JSON");
  auto [positionals, err] = Parse(set, args);
  if (err || !positionals.empty()) {
    return UsageError(err, "balance takes no arguments");
  }
  return NotBuilt("balance");
}

}  // namespace corvane::cli
