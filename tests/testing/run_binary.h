#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Runs a program as a child process for integration tests: arguments, environment and
// standard input in; both output streams, the exit status and a time limit out.
namespace corvane::testing {

struct RunOptions {
  std::vector<std::string> Args;  // without the program name
  // The child's whole environment unless inherit_env is set, in which case these entries
  // are added to (or replace those of) the test's own environment.
  std::map<std::string, std::string> Env;
  bool InheritEnv = false;
  std::string StdinData;  // written to a pipe that is then closed
  // Standard output: captured through a pipe by default; with stdout_file set, that file
  // opened for writing; with stdout_closed, none at all (no descriptor 1, no standard output
  // handle on Windows); with stdout_unwritable, one that fails every write: /dev/full on POSIX
  // systems ("No space left on device"), on Windows a pipe whose reading end is closed.
  std::string StdoutFile;
  bool StdoutClosed = false;
  bool StdoutUnwritable = false;
  std::chrono::milliseconds Timeout{20000};
};

struct RunResult {
  int Status = -1;        // exit status; -1 when the child did not exit normally
  int Signal = 0;         // the signal that ended the child, if any
  bool TimedOut = false;  // the child was killed at the time limit
  std::string Out;
  std::string Err;
  std::string SpawnError;  // non-empty when the program could not be started
};

// Never hangs: at the time limit the child is killed with SIGKILL and reaped.
RunResult RunBinary(const std::string& path, const RunOptions& options);

// Whether RunOnTerminal can run a program here: POSIX systems have pseudo-terminals; the
// Windows fixtures give a child no pseudo console, and a case that needs one skips there.
bool HaveTerminal();
inline constexpr const char* kNoTerminal =
    "the Windows fixtures give a child no pseudo console (ConPTY) for its output; what a "
    "terminal gets is tested through the terminal writer (terminal_writer_test)";

// Runs path with args and exactly the environment env, standard output on a pseudo-terminal
// in raw mode (no line-end translation), standard input and error on the null device, and
// returns the bytes that reached the terminal. The child must end with status 0 within 20
// seconds; a failure is reported to the running test.
std::string RunOnTerminal(const std::string& path, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env);

}  // namespace corvane::testing
