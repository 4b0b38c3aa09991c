#pragma once

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane key: shows the gateway's sealing key and checks it against the pin. Returns the exit
// status.
int KeyCommand(Invocation& call, const Context& ctx);

}  // namespace corvane::cli
