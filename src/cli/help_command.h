#pragma once

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane help [command]: the top-level help or one command's help. Returns the exit status.
int HelpCommand(Invocation& call, const Context& ctx);

}  // namespace corvane::cli
