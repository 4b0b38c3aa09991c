#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_flags.h"
#include "cli/globals.h"
#include "cli/run_context.h"
#include "platform/context.h"

namespace corvane::cli {

struct App;

// What a command takes after its word besides its flags.
enum class Arguments {
  kNone,   // nothing: a stray word is the usage error "NAME takes no arguments"
  kWords,  // words among the flags, in any order (the chat's prompt)
  // The words exactly as given, not parsed as flags at all (help's topic; version, which
  // answers only -h and --help).
  kRaw,
};

// One call of a command, made by dispatch: the flags and words it parsed, the global flag
// values, and the run resolved for the command's needs. The run is empty for `check` and for a
// command that needs nothing, holds what resolution decided so far for `settled` (the settings,
// at least), and is ready for `run`, which owns it from there on.
struct Invocation {
  cli::App& App;
  cli::Globals& Globals;
  const FlagValues& Flags;
  std::vector<std::string> Args;  // the words (Arguments::kWords) or everything (kRaw)
  RunContext Run;
};

// A check of a command's own: the exit status of the usage error it reported, or nothing to go
// on.
using CheckFn = std::optional<int> (*)(const Invocation& call);
// A command's work, from a ready invocation; returns the exit status.
using RunFn = int (*)(Invocation& call, const Context& ctx);

// One command. Dispatch, the top-level help's command list, `help NAME`, the message for an
// unknown command, the run's resolution and the generated manual and completions all read it.
//
// Dispatch runs a command in this order: its flags are parsed (a flag error or a stray word is
// a usage error); check; for kClient and kKeyedClient the run is resolved, the settings
// warnings printed and a failure to read the settings reported; settled; the idle-proxy warning
// printed and any other failure of the resolution reported; run.
struct Command {
  std::string_view Name;            // the command word; compared exactly (case matters)
  std::string_view Synopsis;        // its row in the top-level command list
  std::string_view Summary;         // that row's one-line summary
  std::string_view Help;            // `corvane help NAME`, before HelpText fills it
  std::span<const FlagSpec> Flags;  // its own flags; the global ones come with every command
  cli::Arguments Arguments = Arguments::kNone;
  cli::Needs Needs = Needs::kNothing;
  // kKeyedClient only: what a run without a key is told, as a usage error, in place of the
  // general no-key failure; empty for that failure.
  std::string_view NoKey;
  // Whether the command handles Ctrl-C itself; otherwise dispatch binds an interrupt to the
  // cancellation of the command's context.
  bool OwnsInterrupts = false;
  // Checks of the parsed flags and words before anything is read; may be null.
  CheckFn Check = nullptr;
  // Checks due once the settings are read, before a failure to make the client is told;
  // may be null.
  CheckFn Settled = nullptr;
  RunFn Run = nullptr;
};

// Every command, in the order of the top-level command list.
std::span<const Command> Commands();

// The command named name, or nullptr.
const Command* FindCommand(std::string_view name);

// The flags before the command word that are not global flags (--version).
std::span<const FlagSpec> TopLevelFlags();

}  // namespace corvane::cli
