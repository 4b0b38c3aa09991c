#pragma once

#include <span>
#include <string>

#include "cli/app.h"
#include "cli/globals.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane version: prints the build version. Returns the exit status.
int VersionCommand(App& app, const Context& ctx, Globals& globals,
                   std::span<const std::string> args);

}  // namespace corvane::cli
