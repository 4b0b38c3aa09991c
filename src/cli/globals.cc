#include "cli/globals.h"

#include <memory>

namespace corvane::cli {

Error BaseURLFlag::Set(std::string_view text) {
  globals_.base_url.assign(text);
  globals_.base_source = BaseSource::kFlag;
  return {};
}

void Globals::Register(flags::FlagSet& set) {
  set.Var(std::make_shared<BaseURLFlag>(*this), "base-url",
          "API base `URL` (env CORVANE_BASE_URL)");
  set.BoolVar(&key_stdin, "key-stdin", key_stdin, "read API key from stdin (never argv)");
}

}  // namespace corvane::cli
