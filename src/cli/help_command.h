#pragma once

#include <span>
#include <string>

#include "cli/app.h"
#include "cli/globals.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane help [command]: the top-level help or one command's help. Returns the exit status.
int HelpCommand(App& app, const Context& ctx, Globals& globals, std::span<const std::string> args);

}  // namespace corvane::cli
