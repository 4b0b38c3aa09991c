#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command_table.h"
#include "cli/environment.h"
#include "cli/failure.h"
#include "cli/globals.h"
#include "cli/output_watch.h"
#include "cli/run_context.h"
#include "client/client.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/io.h"
#include "platform/signals.h"

namespace corvane::cli {

// One run, handed to every command: the environment it was given (unchanged during the run,
// apart from Run wrapping std_out in an OutputWatch), and the running command's name and
// flags. What the run decides is not kept here: dispatch resolves it for the command's needs
// and hands it over in the command's Invocation, and the command owns it. Not thread-safe: commands
// use it from their own thread and hand worker threads only what they need.
struct App : Environment {
  std::string CommandName;                // the running command, set by MakeFlagSet
  std::unique_ptr<flags::FlagSet> Flags;  // its flag set, set by MakeFlagSet

  // Parses the global flags, handles help and version, and runs one command. Returns the
  // exit status. args excludes the program name.
  int Run(const Context& ctx, std::span<const std::string> args);

  // A new flag set "corvane <name>" with the global flags; recorded in command and flags.
  flags::FlagSet& MakeFlagSet(std::string_view name, Globals& globals);
  // Reports a usage problem: the running command's help on stdout for a help request
  // (status 0), the flag error with that help on stderr (2), or message alone (2).
  int UsageError(const Error& err, std::string_view message);

 private:
  int Dispatch(const Context& ctx, std::span<const std::string> args);
  // Runs entry as its row says: parse, check, resolve, run (see Command).
  int Execute(const Command& entry, const Context& ctx, Globals& globals,
              std::span<const std::string> args);
  // Resolves the run of call for entry's needs and tells what it must: the warnings, and a
  // failure as its exit status.
  std::optional<int> Resolve(const Command& entry, Invocation& call);
};

// Parses flags and positional arguments in any order: each positional is collected and
// parsing resumes after it; after "--" everything left is positional. On error, no
// positionals.
std::pair<std::vector<std::string>, Error> Parse(flags::FlagSet& set,
                                                 std::span<const std::string> args);

// The user's message for a flag-parse error of set.
std::string FlagMessage(const flags::FlagSet& set, const Error& err);

}  // namespace corvane::cli
