#pragma once

#include <optional>

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane usage: daily usage per model, a page at a time. Returns the exit status.
int UsageCommand(Invocation& call, const Context& ctx);

// The flags' own checks: --limit and --offset in range, the dates valid and at most 92 days
// apart.
std::optional<int> CheckUsage(const Invocation& call);

}  // namespace corvane::cli
