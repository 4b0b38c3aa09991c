#pragma once

// Loopback peers for the transport tests: a raw TCP server whose connections a test scripts
// byte by byte, a child process (tor, openssl s_server, tinyproxy) that is stopped on every
// path, and bounded waits. Every wait here has a limit.

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/netx/http_client.h"
#include "testing/fixture_os.h"
#include "testing/spawn.h"

namespace corvane::testing {

using namespace std::chrono_literals;

inline void CloseFd(int fd) { CloseSocket(fd); }

// Reads from fd until the text contains marker, the peer closes, or the time is up.
inline std::string ReadUntil(int fd, std::string_view marker,
                             std::chrono::milliseconds limit = 5000ms) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    if (!WaitReadable(fd, static_cast<int>(left.count()))) {
      break;
    }
    char buf[4096];
    long n = RecvSome(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads exactly n bytes (or fewer if the peer stops or the time is up).
inline std::string ReadN(int fd, std::size_t n, std::chrono::milliseconds limit = 5000ms) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, static_cast<int>(left.count()))) {
      break;
    }
    char buf[512];
    long r = RecvSome(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) {
      break;
    }
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    long n = SendSome(fd, data.data(), data.size());
    if (n <= 0) {
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Closes with a TCP reset instead of a clean end.
inline void ResetAndClose(int fd) { ResetSocket(fd); }

// A TCP server on ip:0 that runs handler(fd) for each connection on a thread of its own.
// The handler owns nothing: the fd is closed after it returns (unless it returns -1 after
// closing it itself, signalled by setting fd to -1 through the reference).
class RawServer {
 public:
  using Handler = std::function<void(int& fd)>;

  explicit RawServer(Handler handler, const char* ip = "127.0.0.1") : handler_(std::move(handler)) {
    listen_fd_ = ListenTcp(ip, &port_);
    if (listen_fd_ < 0) {
      return;
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~RawServer() {
    stop_ = true;
    if (acceptor_.joinable()) {
      acceptor_.join();
    }
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) {
      t.join();
    }
    CloseFd(listen_fd_);
  }

  bool OK() const { return listen_fd_ >= 0; }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  bool Stopping() const { return stop_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      if (!WaitReadable(listen_fd_, 50)) {
        continue;
      }
      int fd = AcceptTcp(listen_fd_);
      if (fd < 0) {
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd]() mutable {
        handler_(fd);
        CloseFd(fd);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// A port that was free a moment ago (for peers that need a port number on their command line).
inline int FreePort() { return FreeTcpPort(); }

inline bool PortAccepts(const char* ip, int port) { return TcpPortAccepts(ip, port); }

inline bool WaitForPort(const char* ip, int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (PortAccepts(ip, port)) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

inline bool HaveProgram(const std::string& name) { return HaveHostProgram(name); }

// A peer program of the host started with an argument vector (no shell), output to log_path.
// Stopped with SIGTERM, then SIGKILL after two seconds, when the object goes.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::string& log_path)
      : child_(SpawnLogged(std::move(argv), log_path, /*append=*/false, /*null_stdin=*/true)) {}
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running() { return child_.Started() && !child_.TryWait(); }

  void Stop() {
    if (!Running()) {
      return;
    }
    child_.Signal(SIGTERM);
    for (int i = 0; i < 40; ++i) {
      if (child_.TryWait()) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    child_.Kill();
    child_.Wait();
  }

 private:
  SpawnedChild child_;
};

// Runs a program of the host to completion (bounded by the program itself); true on exit
// status 0.
inline bool RunQuiet(std::vector<std::string> argv, const std::string& log_path) {
  SpawnedChild child =
      SpawnLogged(std::move(argv), log_path, /*append=*/true, /*null_stdin=*/false);
  return child.Started() && child.Wait() == 0;
}

// A fresh private directory removed on destruction.
class TempDir {
 public:
  TempDir() { path_ = MakeUniqueDirectory(TempBase()); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An environment lookup over a fixed set of variables (absent names read as empty).
inline std::function<std::string(std::string_view)> EnvFrom(
    std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// A GET request for url, with no headers or body.
inline netx::OutgoingRequest GetRequest(std::string url) {
  netx::OutgoingRequest r;
  r.URL = std::move(url);
  return r;
}

}  // namespace corvane::testing
