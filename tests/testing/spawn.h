#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace corvane::testing {

// A child process with one of its output streams on a pipe; the caller reads the pipe, closes
// it and reaps the child.
struct SpawnedChild {
  pid_t pid = -1;  // -1 when the child could not be started
  int fd = -1;     // the read end of the captured stream
};

// Starts argv (never through a shell; argv[0] is looked up in PATH unless it holds a slash)
// with the output stream `captured` (1 or 2) on a pipe and the other one on /dev/null.
// Standard input is /dev/null when null_stdin is set and the test's own otherwise. Tests block
// SIGINT/SIGTERM in some threads, so the child starts with a clean signal mask.
inline SpawnedChild SpawnCapturing(std::vector<std::string> argv, int captured,
                                   bool null_stdin = false, char* const* envp = environ) {
  SpawnedChild child;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    return child;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_stdin) {
    posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, devnull, captured == 1 ? 2 : 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], captured);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  ::close(devnull);
  if (rc != 0) {
    ::close(pipefd[0]);
    return child;
  }
  child.pid = pid;
  child.fd = pipefd[0];
  return child;
}

}  // namespace corvane::testing
