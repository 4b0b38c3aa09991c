#include "cli/globals.h"

#include <memory>

namespace corvane::cli {

Error BaseURLFlag::Set(std::string_view text) {
  globals_.BaseURL.assign(text);
  globals_.BaseSource = BaseSource::kFlag;
  return {};
}

namespace {

constexpr FlagSpec kBaseURL =
    Valued(FlagKind::kText, "base-url", "URL", "API base `URL` (env CORVANE_BASE_URL)");
constexpr FlagSpec kKeyStdin = Switch("key-stdin", "read API key from stdin (never argv)");
constexpr FlagSpec kGlobalFlags[] = {kBaseURL, kKeyStdin};

}  // namespace

std::span<const FlagSpec> GlobalFlags() { return kGlobalFlags; }

// Bound by hand rather than through FlagValues: the address records where it came from, and
// both values live in Globals, which the top-level set and the command's set share.
void Globals::Register(flags::FlagSet& set) {
  set.Var(std::make_shared<BaseURLFlag>(*this), std::string(kBaseURL.Name),
          std::string(kBaseURL.Usage));
  set.BoolVar(&KeyStdin, std::string(kKeyStdin.Name), KeyStdin, std::string(kKeyStdin.Usage));
}

}  // namespace corvane::cli
