#pragma once
// `corvane proxy` run as a child process for integration tests: standard error is collected
// as it arrives, the test can wait for text in it, signal the child and collect its status.
// Every wait is bounded; the destructor kills a child that is still running.

#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/spawn.h"

namespace corvane::testing {

class ProxyProcess {
 public:
  ProxyProcess(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
    std::string bin = std::string(CORVANE_BINARY_DIR) + "/corvane";
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) {
      envs.push_back(k + "=" + v);
    }
    child_ = SpawnCapturing(std::move(argv), 2, /*null_stdin=*/true, &envs);
    if (!child_.Started()) {
      return;
    }
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        long n = child_.Read(buf, sizeof buf, -1);
        if (n <= 0) {
          break;
        }
        std::lock_guard<std::mutex> lock(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~ProxyProcess() {
    if (!exited_ && child_.Started()) {
      child_.Kill();
      child_.Wait();
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    child_.CloseOutput();
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  std::int64_t Pid() const { return child_.Pid(); }
  std::string Err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  // Waits until standard error holds needle (or the child ends, or timeout passes).
  bool WaitFor(const std::string& needle,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(needle) != std::string::npos) {
        return true;
      }
      if (exited_ || Reap()) {
        return Err().find(needle) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The port from the "listening on" line, 0 when there is none yet.
  int Port() const {
    std::smatch m;
    const std::string e = Err();
    static const std::regex kListening("listening on http://127\\.0\\.0\\.1:([0-9]+),");
    return std::regex_search(e, m, kListening) ? std::stoi(m[1]) : 0;
  }
  void Signal(int signo) {
    if (!exited_) {
      child_.Signal(signo);
    }
  }
  // The exit status once the child ends within timeout; -1 when it had to be killed.
  int Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_ && std::chrono::steady_clock::now() < deadline) {
      if (Reap()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited_ && child_.Started()) {
      child_.Kill();
      child_.Wait();
      exited_ = true;
      status_ = -1;
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    return status_;
  }

 private:
  bool Reap() {
    if (exited_ || !child_.Started()) {
      return exited_;
    }
    if (auto status = child_.TryWait()) {
      exited_ = true;
      status_ = *status;
      return true;
    }
    return false;
  }

  SpawnedChild child_;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string err_;
};

}  // namespace corvane::testing
