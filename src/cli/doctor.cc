#include "cli/app.h"

namespace corvane::cli {

// Diagnoses the set-up. No flags of its own; the global ones apply.
int App::Doctor(const Context& /*ctx*/, Globals& globals, std::span<const std::string> args) {
  auto& set = MakeFlagSet("doctor", globals);
  auto [positionals, err] = Parse(set, args);
  if (err || !positionals.empty()) {
    return UsageError(err, "doctor takes no arguments");
  }
  return NotBuilt("doctor");
}

}  // namespace corvane::cli
