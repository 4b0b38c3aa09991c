#include <fmt/format.h>

#include "cli/app.h"
#include "platform/text.h"

namespace corvane::cli {
namespace {

// The local endpoint listens on 127.0.0.1 only: not "localhost" (which a resolver may map
// elsewhere), not another loopback address. The port is checked by the listener itself.
bool ListenHostAllowed(std::string_view listen) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!listen.starts_with(kHost)) {
    return false;
  }
  return listen.substr(kHost.size()).find_first_of(":[]") == std::string_view::npos;
}

}  // namespace

// Runs the local sealing endpoint until interrupted.
int App::Proxy(const Context& /*ctx*/, Globals& globals, std::span<const std::string> args) {
  auto& set = MakeFlagSet("proxy", globals);
  std::string listen;
  set.StringVar(&listen, "listen", "127.0.0.1:8787", "address to listen on");
  auto [positionals, err] = Parse(set, args);
  if (err || !positionals.empty()) {
    return UsageError(err, "proxy takes no arguments");
  }
  if (!ListenHostAllowed(listen)) {
    (void)std_err->Write(
        fmt::format("corvane: refusing to listen on {}: use 127.0.0.1:PORT for the local proxy\n",
                    text::TerminalText(listen)));
    return 2;
  }
  return NotBuilt("proxy");
}

}  // namespace corvane::cli
