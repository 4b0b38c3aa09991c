#pragma once

#include <span>
#include <string>

#include "cli/app.h"
#include "cli/globals.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane chat: a one-shot chat, or the interactive chat on a terminal. Returns the exit status.
int ChatCommand(App& app, const Context& ctx, Globals& globals, std::span<const std::string> args);

}  // namespace corvane::cli
