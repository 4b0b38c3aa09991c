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
  // opened for writing (for example /dev/full); with stdout_closed, no descriptor 1 at all.
  std::string StdoutFile;
  bool StdoutClosed = false;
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

}  // namespace corvane::testing
