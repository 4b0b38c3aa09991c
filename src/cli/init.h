#pragma once

#include <span>
#include <string>

#include "cli/app.h"
#include "cli/globals.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane init: guided set-up, connection test and first-use key pin. Returns the exit status.
int InitCommand(App& app, const Context& ctx, Globals& globals, std::span<const std::string> args);

}  // namespace corvane::cli
