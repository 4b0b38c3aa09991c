#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

// Running helper programs. A program is started from an argument vector, never through a
// shell, so no argument is ever interpreted; data that must stay off the command line (a
// secret) goes through standard input.
namespace corvane::subprocess {

extern const Error ErrNotFound;        // "executable file not found in $PATH"
extern const Error ErrOutputTooLarge;  // "subprocess: output too large"

// Finds the program for name: a name containing "/" is used as it is (it must be an
// executable file); otherwise each absolute directory of path_list (":"-separated) is tried
// in order. Empty and relative entries are skipped, so the current directory never supplies
// a program. On Windows the list is ";"-separated, "\" counts as "/", and a name without an
// extension is also tried with ".exe".
Result<std::string> LookPath(std::string_view name, std::string_view path_list);

// argv as one Windows command line (UTF-8): each argument quoted so that the C runtime's
// parser, which every Windows program uses to rebuild its argv, gives it back unchanged.
// Windows hands a program one string, not a vector, so this is what keeps an argument with
// spaces or quotes from turning into several.
std::string JoinCommandLine(const std::vector<std::string>& argv);

struct Options {
  std::string Input;                            // written to the program's standard input
  std::optional<std::vector<std::string>> Env;  // "NAME=value" entries; unset: ChildEnvironment
  std::size_t MaxOutput = 1 << 20;              // per stream; more kills the program
};

struct Output {
  int ExitCode = -1;  // -1 when ended by a signal
  int Signal = 0;
  std::string Out;
  std::string Err;
  bool Success() const { return ExitCode == 0; }
};

// What a helper gets of our environment unless told otherwise: PATH, HOME, the session bus
// (DBUS_SESSION_BUS_ADDRESS), XDG_RUNTIME_DIR and the locale (LANG, LANGUAGE, LC_*); on
// Windows PATH, the system and profile folders and the temporary directory. Nothing else: our
// environment may hold the API key (CORVANE_API_KEY) or proxy credentials, and a helper needs
// none of it.
std::vector<std::string> ChildEnvironment();

// Runs argv[0] (looked up in the PATH of the environment it will get) with argv, feeds it
// options.input, collects standard output and error, and waits for it to end. The program
// runs in a process group of its own (a job object on Windows); when ctx ends first the whole
// group is killed and ctx.Err() is returned. No wait outlasts ctx.
Result<Output> Run(const Context& ctx, const std::vector<std::string>& argv,
                   const Options& options = {});

}  // namespace corvane::subprocess
