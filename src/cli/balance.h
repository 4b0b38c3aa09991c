#pragma once

#include <span>
#include <string>

#include "cli/app.h"
#include "cli/globals.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane balance: the account's balance, held funds and total spending. Returns the exit status.
int BalanceCommand(App& app, const Context& ctx, Globals& globals,
                   std::span<const std::string> args);

}  // namespace corvane::cli
