#pragma once

#include <span>
#include <string>

#include "cli/app.h"
#include "cli/globals.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane usage: daily usage per model, a page at a time. Returns the exit status.
int UsageCommand(App& app, const Context& ctx, Globals& globals, std::span<const std::string> args);

}  // namespace corvane::cli
