#pragma once

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane version: prints the build version. Returns the exit status.
int VersionCommand(Invocation& call, const Context& ctx);

}  // namespace corvane::cli
