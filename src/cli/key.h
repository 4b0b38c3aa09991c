#pragma once

#include <span>
#include <string>

#include "cli/app.h"
#include "cli/globals.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane key: shows the gateway's sealing key and checks it against the pin. Returns the exit
// status.
int KeyCommand(App& app, const Context& ctx, Globals& globals, std::span<const std::string> args);

}  // namespace corvane::cli
