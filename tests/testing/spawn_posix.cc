#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "testing/spawn.h"

extern char** environ;

namespace corvane::testing {
namespace {

// Runs in a freshly forked child: standard output and error to log_path (appended to, or
// truncated first), standard input /dev/null when null_stdin is set, then argv (no shell).
// Never returns; the child exits with 127 when argv cannot be run.
[[noreturn]] void ExecLogged(std::vector<std::string>& argv, const std::string& log_path,
                             bool append, bool null_stdin) {
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  if (null_stdin) {
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
  }
  ::dup2(log, 1);
  ::dup2(log, 2);
  std::vector<char*> args = ExecVector(argv);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

int StatusOf(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

}  // namespace

SpawnedChild& SpawnedChild::operator=(SpawnedChild&& other) noexcept {
  if (this != &other) {
    started_ = std::exchange(other.started_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    pid_ = std::exchange(other.pid_, -1);
    process_ = std::exchange(other.process_, 0);
    out_ = std::exchange(other.out_, -1);
    state_dir_ = std::move(other.state_dir_);
  }
  return *this;
}

SpawnedChild::~SpawnedChild() {
  if (started_ && !status_) {
    Kill();
    Wait();
  }
  CloseOutput();
}

long SpawnedChild::Read(char* buf, std::size_t size, int timeout_ms) {
  const int fd = static_cast<int>(out_);
  if (timeout_ms >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
      return -1;
    }
  }
  const ssize_t n = ::read(fd, buf, size);
  return n < 0 ? 0 : n;
}

void SpawnedChild::CloseOutput() {
  if (out_ >= 0) {
    ::close(static_cast<int>(out_));
    out_ = -1;
  }
}

void SpawnedChild::Signal(int signo) {
  if (started_ && !status_) {
    ::kill(static_cast<pid_t>(pid_), signo);
  }
}

void SpawnedChild::Kill() { Signal(SIGKILL); }

std::optional<int> SpawnedChild::TryWait() {
  if (!started_ || status_) {
    return status_;
  }
  int wstatus = 0;
  if (::waitpid(static_cast<pid_t>(pid_), &wstatus, WNOHANG) == static_cast<pid_t>(pid_)) {
    status_ = StatusOf(wstatus);
  }
  return status_;
}

int SpawnedChild::Wait() {
  if (!started_) {
    return -1;
  }
  if (!status_) {
    int wstatus = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &wstatus, 0) < 0 && errno == EINTR) {
    }
    status_ = StatusOf(wstatus);
  }
  return *status_;
}

SpawnedChild SpawnCapturing(std::vector<std::string> argv, int captured, bool null_stdin,
                            const std::vector<std::string>* env) {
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
  std::vector<char*> args = ExecVector(argv);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (env != nullptr) {
    env_copy = *env;
    envp = ExecVector(env_copy);
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(),
                          env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  ::close(devnull);
  if (rc != 0) {
    ::close(pipefd[0]);
    return child;
  }
  child.started_ = true;
  child.pid_ = pid;
  child.out_ = pipefd[0];
  return child;
}

SpawnedChild SpawnLogged(std::vector<std::string> argv, const std::string& log_path, bool append,
                         bool null_stdin) {
  SpawnedChild child;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ExecLogged(argv, log_path, append, null_stdin);
  }
  if (pid > 0) {
    child.started_ = true;
    child.pid_ = pid;
  }
  return child;
}

}  // namespace corvane::testing
