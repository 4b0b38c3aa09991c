#include "cli/app.h"

namespace corvane::cli {

// Shows the gateway's sealing key and checks it against the local pin.
int App::Key(const Context& /*ctx*/, Globals& globals, std::span<const std::string> args) {
  auto& set = MakeFlagSet("key", globals);
  bool repin = false;
  bool json = false;
  set.BoolVar(&repin, "repin", false, "replace a pinned key that changed");
  set.BoolVar(&json, "json", false, "print the key and the pin result as JSON");
  auto [positionals, err] = Parse(set, args);
  if (err || !positionals.empty()) {
    return UsageError(err, "key takes no arguments");
  }
  return NotBuilt("key");
}

}  // namespace corvane::cli
