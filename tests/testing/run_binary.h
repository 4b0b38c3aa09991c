#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Runs a program as a child process for integration tests: arguments, environment and
// standard input in; both output streams, the exit status and a time limit out.
namespace corvane::testing {

struct RunOptions {
  std::vector<std::string> args;  // without the program name
  // The child's whole environment unless inherit_env is set, in which case these entries
  // are added to (or replace those of) the test's own environment.
  std::map<std::string, std::string> env;
  bool inherit_env = false;
  std::string stdin_data;  // written to a pipe that is then closed
  // Standard output: captured through a pipe by default; with stdout_file set, that file
  // opened for writing (for example /dev/full); with stdout_closed, no descriptor 1 at all.
  std::string stdout_file;
  bool stdout_closed = false;
  std::chrono::milliseconds timeout{20000};
};

struct RunResult {
  int status = -1;         // exit status; -1 when the child did not exit normally
  int signal = 0;          // the signal that ended the child, if any
  bool timed_out = false;  // the child was killed at the time limit
  std::string out;
  std::string err;
  std::string spawn_error;  // non-empty when the program could not be started
};

// Never hangs: at the time limit the child is killed with SIGKILL and reaped.
RunResult RunBinary(const std::string& path, const RunOptions& options);

}  // namespace corvane::testing
