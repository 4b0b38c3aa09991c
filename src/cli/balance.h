#pragma once

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane balance: the account's balance, held funds and total spending. Returns the exit status.
int BalanceCommand(Invocation& call, const Context& ctx);

}  // namespace corvane::cli
