#include "cli/globals.h"

#include <memory>

namespace corvane::cli {

Error BaseURLFlag::Set(std::string_view text) {
  globals_.base_url.assign(text);
  globals_.base_source = BaseSource::kFlag;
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
  set.Var(std::make_shared<BaseURLFlag>(*this), std::string(kBaseURL.name),
          std::string(kBaseURL.usage));
  set.BoolVar(&key_stdin, std::string(kKeyStdin.name), key_stdin, std::string(kKeyStdin.usage));
}

}  // namespace corvane::cli
