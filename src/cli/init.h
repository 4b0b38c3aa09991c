#pragma once

#include <optional>

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane init: guided set-up, connection test and first-use key pin. Returns the exit status.
int InitCommand(Invocation& call, const Context& ctx);

// The flags' own checks, before anything is asked: --key-store, --tor, --socks, and a piped
// key that is not a terminal.
std::optional<int> CheckInit(const Invocation& call);

}  // namespace corvane::cli
