#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/fs.h"

extern char** environ;

namespace corvane::subprocess {

const Error ErrNotFound = Error::New("executable file not found in $PATH");
const Error ErrOutputTooLarge = Error::New("subprocess: output too large");

namespace {

using fs::UniqueFd;

// After the program has exited, its output pipes may still be held open by a process it
// left behind; collect what arrives for this long, then stop waiting for them.
constexpr auto kPipeGrace = std::chrono::seconds(1);

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

Error MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fs::SysErr("pipe", "", errno);
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// write() that reports a closed pipe as EPIPE without letting SIGPIPE reach the process:
// the signal is blocked in this thread for the call and a SIGPIPE it raised is consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string PathOf(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) {
      return entry.substr(5);
    }
  }
  return "";
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.empty()) {
    return Fail(ErrNotFound);
  }
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) {
      return path;
    }
    return Fail(Error::Wrap("exec " + path + ": not an executable file", ErrNotFound));
  }
  while (true) {
    std::size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') {
        candidate += '/';
      }
      candidate += name;
      if (IsExecutableFile(candidate)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      break;
    }
    path_list.remove_prefix(colon + 1);
  }
  return Fail(Error::Wrap("exec: \"" + std::string(name) + "\": " + ErrNotFound.Message(),
                          ErrNotFound));
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "PATH" || name == "HOME" || name == "DBUS_SESSION_BUS_ADDRESS" ||
        name == "XDG_RUNTIME_DIR" || name == "LANG" || name == "LANGUAGE" ||
        name.starts_with("LC_")) {
      env.emplace_back(entry);
    }
  }
  return env;
}

Result<Output> Run(const Context& ctx, const std::vector<std::string>& argv,
                   const Options& options) {
  if (argv.empty()) {
    return Fail(Error::New("subprocess: empty argument vector"));
  }
  if (ctx.Done()) {
    return Fail(ctx.Err());
  }
  std::vector<std::string> env = options.env ? *options.env : ChildEnvironment();
  auto program = LookPath(argv[0], PathOf(env));
  if (!program) {
    return Fail(program.error());
  }

  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, wake_r, wake_w;
  for (auto [r, w] : {std::pair{&in_r, &in_w}, {&out_r, &out_w}, {&err_r, &err_w},
                      {&wake_r, &wake_w}}) {
    if (Error err = MakePipe(*r, *w)) {
      return Fail(err);
    }
  }

  std::vector<char*> c_argv;
  for (const auto& a : argv) {
    c_argv.push_back(const_cast<char*>(a.c_str()));
  }
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (const auto& e : env) {
    c_env.push_back(const_cast<char*>(e.c_str()));
  }
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The caller's blocked signals and ignored SIGPIPE must not leak into the program; its own
  // process group lets a kill reach any helper it starts.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Fail(fs::SysErr("exec", *program, rc));
  }
  in_r.reset();
  out_w.reset();
  err_w.reset();
  SetNonBlocking(in_w.get());
  SetNonBlocking(out_r.get());
  SetNonBlocking(err_r.get());
  SetNonBlocking(wake_r.get());

  const int wake_fd = wake_w.get();
  Context::Registration on_done = ctx.OnDone([wake_fd] {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &c, 1);
  });
  UniqueFd pidfd(OpenPidfd(pid));

  Output result;
  std::string_view input = options.input;
  if (input.empty()) {
    in_w.reset();
  }
  bool exited = false;
  Clock::time_point grace_end{};
  std::array<char, 16384> buf;
  Error failure;
  // Collects the exit status if the program has ended.
  auto reap = [&] {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      grace_end = Clock::now() + kPipeGrace;
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
  };

  while (true) {
    if (exited && !out_r && !err_r) {
      break;
    }
    if (exited && Clock::now() >= grace_end) {
      break;
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_r.get(), POLLIN, 0});
    auto add = [&](const UniqueFd& fd, short events) -> int {
      if (!fd) {
        return -1;
      }
      fds.push_back({fd.get(), events, 0});
      return static_cast<int>(fds.size() - 1);
    };
    const int i_in = add(in_w, POLLOUT);
    const int i_out = add(out_r, POLLIN);
    const int i_err = add(err_r, POLLIN);
    const int i_pid = exited ? -1 : add(pidfd, POLLIN);
    int timeout_ms = -1;
    if (exited) {
      timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        grace_end - Clock::now())
                                        .count()) +
                   1;
    } else if (!pidfd) {
      timeout_ms = 20;  // no process descriptor: look for the exit now and then
    }
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) {
      failure = fs::SysErr("poll", "", errno);
      break;
    }
    if (ctx.Done()) {
      failure = ctx.Err();
      break;
    }
    if (n <= 0) {
      if (!exited && !pidfd) {
        reap();
      }
      continue;
    }
    if (i_in >= 0 && fds[i_in].revents) {
      ssize_t w = WriteNoSigpipe(in_w.get(), input.data(), input.size());
      if (w > 0) {
        input.remove_prefix(static_cast<std::size_t>(w));
      }
      // A program that stops reading early simply does not get the rest.
      if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        in_w.reset();
      }
    }
    for (auto [index, fd, sink] : {std::tuple{i_out, &out_r, &result.out},
                                   std::tuple{i_err, &err_r, &result.err}}) {
      if (index < 0 || !fds[index].revents) {
        continue;
      }
      ssize_t r = ::read(fd->get(), buf.data(), buf.size());
      if (r > 0) {
        sink->append(buf.data(), static_cast<std::size_t>(r));
        if (sink->size() > options.max_output) {
          failure = ErrOutputTooLarge;
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd->reset();
      }
    }
    if (failure) {
      break;
    }
    if (i_pid >= 0 && fds[i_pid].revents) {
      reap();
    }
  }
  explicit_bzero(buf.data(), buf.size());
  if (failure) {
    if (!exited) {
      KillAndReap(pid);
    }
    return Fail(failure);
  }
  return result;
}

}  // namespace corvane::subprocess
