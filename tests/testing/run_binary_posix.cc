#include "testing/run_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "testing/spawn.h"

extern char** environ;

namespace corvane::testing {
namespace {

struct Pipe {
  int FD[2] = {-1, -1};
  ~Pipe() { CloseBoth(); }
  bool Open() { return pipe2(FD, O_CLOEXEC) == 0; }
  void Close(int i) {
    if (FD[i] >= 0) {
      close(FD[i]);
      FD[i] = -1;
    }
  }
  void CloseBoth() {
    Close(0);
    Close(1);
  }
};

std::vector<std::string> BuildEnv(const RunOptions& options) {
  std::map<std::string, std::string> env;
  if (options.InheritEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) {
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
  }
  for (const auto& [k, v] : options.Env) {
    env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace

RunResult RunBinary(const std::string& path, const RunOptions& options) {
  RunResult result;
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) {
    result.SpawnError = std::strerror(errno);
    return result;
  }

  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), options.Args.begin(), options.Args.end());
  std::vector<char*> argv = ExecVector(argv_s);
  std::vector<std::string> env_s = BuildEnv(options);
  std::vector<char*> envp = ExecVector(env_s);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.FD[0], 0);
  if (options.StdoutClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (options.StdoutUnwritable) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else if (!options.StdoutFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.StdoutFile.c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.FD[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err.FD[1], 2);
  // The child starts with default dispositions and nothing blocked, whatever the test
  // process has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.SpawnError = std::strerror(rc);
    return result;
  }
  in.Close(0);
  out.Close(1);
  err.Close(1);
  if (options.StdoutClosed || options.StdoutUnwritable || !options.StdoutFile.empty()) {
    out.Close(0);
  }

  // Writing to a child that has exited must fail with EPIPE rather than kill the test.
  static const bool ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  fcntl(in.FD[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (options.StdinData.empty()) {
    in.Close(1);
  }

  const auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  std::array<char, 65536> buf;
  while (out.FD[0] >= 0 || err.FD[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.TimedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.FD[0] >= 0) {
      out_i = static_cast<int>(n);
      fds[n++] = {out.FD[0], POLLIN, 0};
    }
    if (err.FD[0] >= 0) {
      err_i = static_cast<int>(n);
      fds[n++] = {err.FD[0], POLLIN, 0};
    }
    if (in.FD[1] >= 0) {
      in_i = static_cast<int>(n);
      fds[n++] = {in.FD[1], POLLOUT, 0};
    }
    const int ready = poll(fds.data(), n, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    auto drain = [&](int idx, Pipe& p, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) {
        return;
      }
      const ssize_t got = read(p.FD[0], buf.data(), buf.size());
      if (got > 0) {
        sink.append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.Close(0);
      }
    };
    drain(out_i, out, result.Out);
    drain(err_i, err, result.Err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const ssize_t put =
          write(in.FD[1], options.StdinData.data() + written, options.StdinData.size() - written);
      if (put > 0) {
        written += static_cast<std::size_t>(put);
      }
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == options.StdinData.size()) {
        in.Close(1);
      }
    }
  }
  in.Close(1);

  // The child may close its outputs and keep running: the time limit holds here too.
  int wstatus = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.TimedOut = true;
      kill(pid, SIGKILL);
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(2000);
  }
  if (WIFEXITED(wstatus)) {
    result.Status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.Signal = WTERMSIG(wstatus);
  }
  return result;
}

bool HaveTerminal() { return true; }

std::string RunOnTerminal(const std::string& path, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  using namespace std::chrono_literals;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(slave, 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);

  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = ExecVector(argv_s);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) {
    env_s.push_back(k + "=" + v);
  }
  std::vector<char*> envp = ExecVector(env_s);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);

  std::string got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "no end of output from the terminal run";
      break;
    }
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) {
      break;  // EIO once the child has closed the terminal
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << got;
  return got;
}

}  // namespace corvane::testing
