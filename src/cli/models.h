#pragma once

#include <optional>

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane models: the gateway's models with their prices, filtered and sorted. Returns the exit
// status.
int ModelsCommand(Invocation& call, const Context& ctx);

// The flags' own checks: --sort names a known order.
std::optional<int> CheckModels(const Invocation& call);

}  // namespace corvane::cli
