#pragma once

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane doctor: diagnoses the set-up; reads, never writes. Returns the exit status.
int DoctorCommand(Invocation& call, const Context& ctx);

}  // namespace corvane::cli
