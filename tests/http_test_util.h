#pragma once

// Small helpers for tests that talk to a live server: a raw TCP client with bounded waits,
// a runner for the curl command-line client, and a server started on a free loopback port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/server.h"

extern char** environ;

namespace corvane::testing {

using namespace std::chrono_literals;

// A TCP client socket; every wait is bounded.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // False when the peer refused the bytes (connection closed).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until pred(received) holds, the peer closes, or timeout passes. Returns everything
  // received on this connection so far.
  const std::string& ReadUntil(const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(in_) && !eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
        continue;
      }
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return in_;
  }
  const std::string& ReadToEOF(std::chrono::milliseconds timeout = 5000ms) {
    return ReadUntil([](const std::string&) { return false; }, timeout);
  }
  const std::string& ReadContains(std::string_view needle,
                                  std::chrono::milliseconds timeout = 5000ms) {
    return ReadUntil([&](const std::string& s) { return s.find(needle) != std::string::npos; },
                     timeout);
  }
  bool eof() const { return eof_; }
  std::string& received() { return in_; }

 private:
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;
};

// Runs argv (never through a shell) with stdout captured; on_output sees the output as it
// arrives. The process is killed after timeout.
inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const std::function<void(const std::string&)>& on_output = {},
                                std::chrono::milliseconds timeout = 20000ms) {
  ProcessResult result;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    return result;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  // Tests block SIGINT/SIGTERM in some threads; the child starts with a clean mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  ::close(devnull);
  if (rc != 0) {
    ::close(pipefd[0]);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    char buf[8192];
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    result.out.append(buf, static_cast<std::size_t>(n));
    if (on_output) {
      on_output(result.out);
    }
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A server on 127.0.0.1 with a free port, serving on its own thread until destroyed.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions options = {}) {
    auto l = http::Listener::Listen("127.0.0.1:0");
    if (!l) {
      return;
    }
    port_ = l->Port();
    server_ = std::make_unique<http::Server>(std::move(handler), std::move(options));
    thread_ = std::thread([this, listener = std::move(*l)]() mutable {
      serve_err_ = server_->Serve(std::move(listener));
    });
  }
  ~TestServer() {
    if (server_) {
      server_->Close();
      thread_.join();
      server_.reset();
    }
  }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  http::Server& server() { return *server_; }

 private:
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  Error serve_err_;
};

}  // namespace corvane::testing
