#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/globals.h"
#include "platform/context.h"

namespace corvane::cli {

struct App;

// What a command needs before it can do its work, resolved by the shared preamble (Preamble,
// ResolveRun) once the command's flags are parsed.
enum class Needs {
  // No shared preamble: help, version, and commands with an order of their own (init sets
  // things up; doctor resolves the run itself and reports on what it could decide).
  kNothing,
  kClient,       // a client for the address in use; public endpoints only
  kKeyedClient,  // a client with an API key; without one the run fails before anything is sent
};

// A command's function: it gets the run, its context, the global flag values and its
// arguments after the command word, and returns the exit status.
using CommandFn = int (*)(App& app, const Context& ctx, Globals& globals,
                          std::span<const std::string> args);

// One command. The top-level help's command list, `help NAME`, the message for an unknown
// command, dispatch, the preamble and the generated manual and completions all read this.
struct Command {
  std::string_view name;      // the command word; compared exactly (case matters)
  std::string_view synopsis;  // its row in the top-level command list
  std::string_view summary;   // that row's one-line summary
  std::string_view help;      // `corvane help NAME`, before HelpText fills it
  Needs needs = Needs::kNothing;
  // Whether the command handles Ctrl-C itself; otherwise dispatch binds an interrupt to the
  // cancellation of the command's context.
  bool owns_interrupts = false;
  CommandFn run = nullptr;
};

// Every command, in the order of the top-level command list.
std::span<const Command> Commands();

// The command named name, or nullptr.
const Command* FindCommand(std::string_view name);

}  // namespace corvane::cli
