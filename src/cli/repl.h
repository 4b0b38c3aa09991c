#pragma once

#include <cstdint>
#include <string>

#include "cli/app.h"
#include "cli/run_context.h"
#include "platform/context.h"

namespace corvane::cli {

struct ReplOptions {
  std::string Model;  // may be empty: then history, saved settings, first sealed model
  std::string System;
  bool History = false;
  bool Styling = true;  // unless --no-markdown
  std::int64_t MaxTokens = 0;
};

// The interactive chat: sealed, streamed turns on a conversation kept in memory (and in
// history.json only with --history), slash commands, Ctrl-C to stop one answer, on the run
// dispatch resolved for the chat (a keyed client). Returns the exit status.
int Repl(App& app, const Context& ctx, RunContext run, const ReplOptions& options);

}  // namespace corvane::cli
