#pragma once

#include <span>
#include <string>

#include "cli/app.h"
#include "cli/globals.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane models: the gateway's models with their prices, filtered and sorted. Returns the exit
// status.
int ModelsCommand(App& app, const Context& ctx, Globals& globals,
                  std::span<const std::string> args);

}  // namespace corvane::cli
