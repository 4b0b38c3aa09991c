#include <cstdint>

#include "cli/app.h"

namespace corvane::cli {

// One-shot chat, or the interactive chat on a terminal.
int App::Chat(const Context& /*ctx*/, Globals& globals, std::span<const std::string> args) {
  auto& set = MakeFlagSet("chat", globals);
  std::string model;
  std::string system;
  std::int64_t max_tokens = 0;
  bool interactive = false;
  bool history = false;
  bool no_markdown = false;
  bool sealed = false;
  bool stream = false;
  // Both names share one value: whichever is given last wins.
  const std::string env_model = getenv ? getenv("CORVANE_MODEL") : std::string();
  set.StringVar(&model, "m", env_model, "model id (env CORVANE_MODEL)");
  set.StringVar(&model, "model", env_model, "model id (env CORVANE_MODEL)");
  set.StringVar(&system, "system", "", "system message");
  set.Int64Var(&max_tokens, "max-tokens", 0,
               "maximum output tokens, including reasoning (config max_tokens)");
  set.BoolVar(&interactive, "interactive", false, "force the interactive REPL");
  set.BoolVar(&history, "history", false, "opt in to local history (0600)");
  set.BoolVar(&no_markdown, "no-markdown", false, "disable terminal markdown styling");
  set.BoolVar(&sealed, "sealed", false, "seal the request to the gateway's pinned key");
  set.BoolVar(&stream, "stream", false, "print the answer as it is generated");
  auto [prompt_args, err] = Parse(set, args);
  if (err) {
    return UsageError(err, "");
  }
  // Leaving the flag out is fine; an explicit 0 is not.
  if (set.IsSet("max-tokens") && max_tokens < 1) {
    return UsageError({}, "--max-tokens must be a positive integer");
  }
  if (interactive || (prompt_args.empty() && Terminal())) {
    return NotBuilt("the interactive chat");
  }
  if (history) {
    return UsageError({}, "--history requires the interactive REPL");
  }
  // stdin cannot carry both the key and the prompt.
  if (globals.key_stdin && prompt_args.empty()) {
    return UsageError({}, "a piped key needs a prompt argument; omit --key-stdin to read a "
                          "piped prompt");
  }
  return NotBuilt("chat");
}

}  // namespace corvane::cli
