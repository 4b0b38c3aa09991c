#pragma once

// A real tor with a SOCKS port on loopback and no way out: its only upstream is a dead proxy,
// so it accepts connections and credentials and then refuses every CONNECT. One per test
// suite (starting tor takes seconds); absent when tor is not installed or never opened its
// port, and the suite then skips.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "client/netx/socks.h"
#include "net_fixtures.h"

namespace corvane::testing {

class OfflineTor {
 public:
  // Starts tor and waits (at most 30 seconds) for its SOCKS port; nullptr when that fails.
  static std::unique_ptr<OfflineTor> Start() {
    using namespace std::chrono_literals;
    if (!HaveProgram("tor")) {
      return nullptr;
    }
    std::unique_ptr<OfflineTor> tor(new OfflineTor());
    tor->port_ = FreePort();
    const std::string conf = tor->dir_ / "torrc";
    std::ofstream(conf, std::ios::binary) << "SocksPort 127.0.0.1:" << tor->port_ << "\n"
                        << "Socks5Proxy 127.0.0.1:1\n"
                        << "SocksTimeout 1\n"
                        << "DataDirectory " << HostPath(tor->dir_ / "data") << "\n"
                        << "Log notice stdout\n";
    tor->child_ = std::make_unique<ChildProcess>(std::vector<std::string>{"tor", "-f", conf},
                                                 tor->dir_ / "tor.log");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && tor->child_->Running()) {
      if (netx::Probe(Context::Background(), tor->SOCKS())) {
        return tor;
      }
      std::this_thread::sleep_for(200ms);
    }
    return nullptr;
  }

  // 127.0.0.1:PORT of its SOCKS port.
  std::string SOCKS() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  OfflineTor() = default;

  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;  // stopped before dir_ goes
  int port_ = 0;
};

}  // namespace corvane::testing
