#pragma once

#include <optional>

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane chat: a one-shot chat, or the interactive chat on a terminal. Returns the exit status.
int ChatCommand(Invocation& call, const Context& ctx);

// The flags' own checks: a positive --max-tokens; for a one-shot chat, no --history, and a
// prompt argument with a piped key.
std::optional<int> CheckChat(const Invocation& call);
// Once the settings are read: a one-shot chat needs a model from a flag, CORVANE_MODEL or the
// saved settings.
std::optional<int> CheckChatModel(const Invocation& call);

}  // namespace corvane::cli
