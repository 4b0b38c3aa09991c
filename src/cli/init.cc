#include "cli/app.h"
#include "client/netx/socks.h"
#include "platform/text.h"

namespace corvane::cli {
namespace {

// The saved Tor route brings its own per-run credentials; a user name belongs in a proxy
// variable of the user's own, so the refusal says how to do that instead.
constexpr const char* kSocksUserName =
    "--socks takes a local HOST:PORT without a user name, e.g. --socks 127.0.0.1:9050.\n"
    "corvane: the saved Tor route already isolates circuits with fresh random SOCKS credentials "
    "per run.\n"
    "corvane: for your own SOCKS user name (https API addresses only; an .onion address always "
    "uses the saved route),\n"
    "corvane: run init --tor no and set HTTPS_PROXY=socks5h://user:x@127.0.0.1:9050 for each "
    "command";

}  // namespace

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
  if (!socks.empty() && !netx::ValidSOCKS(socks)) {
    if (socks.find('@') != std::string::npos) {
      return UsageError({}, kSocksUserName);
    }
    return UsageError({},
                      "--socks must be a local HOST:PORT (127.0.0.1, ::1 or localhost), e.g. "
                      "--socks 127.0.0.1:9050");
  }
  return NotBuilt("init");
}

}  // namespace corvane::cli
