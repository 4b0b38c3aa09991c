#pragma once

#include <span>
#include <string>

#include "cli/app.h"
#include "cli/globals.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane doctor: diagnoses the set-up; reads, never writes. Returns the exit status.
int DoctorCommand(App& app, const Context& ctx, Globals& globals,
                  std::span<const std::string> args);

}  // namespace corvane::cli
