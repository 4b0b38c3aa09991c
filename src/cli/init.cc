#include "cli/app.h"
#include "platform/text.h"

namespace corvane::cli {

// Guided set-up: address, Tor route, key, model test, pin, saved settings.
int App::Init(const Context& /*ctx*/, Globals& globals, std::span<const std::string> args) {
  auto& set = MakeFlagSet("init", globals);
  std::string tor;
  std::string socks;
  std::string key_store;
  set.StringVar(&tor, "tor", "", "yes or no (onion requires yes)");
  set.StringVar(&socks, "socks", "", "external Tor SOCKS address; auto-detect 9050/9150");
  set.StringVar(&key_store, "key-store", "keychain", "keychain, file (explicit opt-in), or env");
  auto [positionals, err] = Parse(set, args);
  if (err || !positionals.empty()) {
    return UsageError(err, "init takes no arguments");
  }
  if (key_store != "keychain" && key_store != "file" && key_store != "env") {
    return UsageError({}, "--key-store must be keychain, file, or env");
  }
  tor = text::ToLower(tor);
  if (!tor.empty() && tor != "yes" && tor != "no") {
    return UsageError({}, "--tor must be yes or no");
  }
  if (globals.key_stdin && Terminal()) {
    return UsageError({}, "pipe the key to --key-stdin or omit the flag for hidden input");
  }
  return NotBuilt("init");
}

}  // namespace corvane::cli
