#pragma once

#include <optional>

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane models: the gateway's models with their prices, filtered and sorted. Returns the exit
// status.
int ModelsCommand(Invocation& call, const Context& ctx);

// The words of --sort, each with its client::ModelSort.
extern const ChoiceSet kSortChoices;

}  // namespace corvane::cli
