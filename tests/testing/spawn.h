#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Child processes of the fixtures: a program with one output stream on a pipe (the stand-in
// gateway, `corvane proxy`, curl), and a peer program of the host with its output in a log
// file (tor, openssl, tinyproxy). Implemented by spawn_posix.cc (posix_spawn, fork and exec)
// and spawn_windows.cc (CreateProcess; under Wine the host's peers run on the Linux side).
namespace corvane::testing {

// Strings in the form exec and posix_spawn take: a pointer to each, then a null. The strings
// must outlive the result.
inline std::vector<char*> ExecVector(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// A started child. Move-only; the owner reads its output, and reaps it with TryWait or Wait.
// Dropping one that still runs kills and reaps it, so no test leaves a process behind.
class SpawnedChild {
 public:
  SpawnedChild() = default;
  SpawnedChild(SpawnedChild&& other) noexcept { *this = std::move(other); }
  SpawnedChild& operator=(SpawnedChild&& other) noexcept;
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;
  ~SpawnedChild();

  // False when the child could not be started.
  bool Started() const { return started_; }
  // The child's process id (-1 when it was not started).
  std::int64_t Pid() const { return pid_; }
  // Reads the captured stream: the count, 0 at its end, -1 when nothing came within
  // timeout_ms (a negative timeout waits without limit).
  long Read(char* buf, std::size_t size, int timeout_ms);
  // Closes this side of the captured stream.
  void CloseOutput();
  // Asks the child to stop: SIGINT or SIGTERM. On Windows SIGINT is a Ctrl-Break, which the
  // program's console handler takes for SIGINT (and which under Wine does not reach a child
  // without a console of its own); SIGTERM is the end of the session, sent to the program's
  // hidden session-end window, or a Ctrl-Break when it has none.
  void Signal(int signo);
  // Ends the child at once (SIGKILL, TerminateProcess).
  void Kill();
  // The exit status once the child has ended (-1 when a signal ended it), nullopt while it
  // runs. The first answer reaps the child.
  std::optional<int> TryWait();
  // Waits for the end without limit (after Kill, or for a child bounded by itself).
  int Wait();

 private:
  friend SpawnedChild SpawnCapturing(std::vector<std::string>, int, bool,
                                     const std::vector<std::string>*);
  friend SpawnedChild SpawnLogged(std::vector<std::string>, const std::string&, bool, bool);
  friend struct HostSpawn;  // spawn_windows.cc: programs of Wine's host

  bool started_ = false;
  std::optional<int> status_;  // once reaped
  std::int64_t pid_ = -1;      // the process id (POSIX: the pid to signal and reap)
  std::intptr_t process_ = 0;  // Windows: the process handle
  std::intptr_t out_ = -1;     // the read end of the captured stream (fd or handle)
  std::string state_dir_;      // a host peer under Wine: where its pid and status appear
};

// Starts argv (never through a shell; argv[0] is looked up in PATH unless it holds a slash)
// with the output stream `captured` (1 or 2) on a pipe and the other one on the null device.
// Standard input is the null device when null_stdin is set and the test's own otherwise (the
// null device on Windows). env: the whole environment, "NAME=value" entries; nullptr: the
// test's own. Tests block SIGINT/SIGTERM in some threads, so the child starts with a clean
// signal mask.
SpawnedChild SpawnCapturing(std::vector<std::string> argv, int captured, bool null_stdin = false,
                            const std::vector<std::string>* env = nullptr);

// Starts a peer program of the host, argv (no shell), with standard output and error to
// log_path (appended to, or truncated first) and standard input on the null device when
// null_stdin is set. Arguments that are paths of this process are given to the program as the
// host names them (HostPath).
SpawnedChild SpawnLogged(std::vector<std::string> argv, const std::string& log_path, bool append,
                         bool null_stdin);

}  // namespace corvane::testing
