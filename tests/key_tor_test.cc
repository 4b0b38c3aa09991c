// The failure reporter against a real Tor SOCKS port: tor runs offline (its only way out is a
// dead upstream proxy), so it accepts the connection and credentials and then refuses every
// CONNECT. The corvane binary must call that proxy trouble, not an unreachable host.

#include <gtest/gtest.h>

#include "client/config/settings.h"
#include "client/netx/socks.h"
#include "net_fixtures.h"
#include "testing/run_binary.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using corvane::testing::RunBinary;
using corvane::testing::RunOptions;
using corvane::testing::RunResult;

class KeyOverTorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!corvane::testing::HaveProgram("tor")) {
      return;
    }
    dir_ = new corvane::testing::TempDir();
    port_ = corvane::testing::FreePort();
    const std::string conf = *dir_ / "torrc";
    std::ofstream(conf) << "SocksPort 127.0.0.1:" << port_ << "\n"
                        << "Socks5Proxy 127.0.0.1:1\n"
                        << "SocksTimeout 1\n"
                        << "DataDirectory " << (*dir_ / "data") << "\n"
                        << "Log notice stdout\n";
    tor_ = new corvane::testing::ChildProcess({"tor", "-f", conf}, *dir_ / "tor.log");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && tor_->Running()) {
      if (netx::Probe(Context::Background(), socks())) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
  }
  static void TearDownTestSuite() {
    delete tor_;
    tor_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) {
      GTEST_SKIP() << "tor is not installed or did not open its SOCKS port";
    }
  }

  static std::string socks() { return "127.0.0.1:" + std::to_string(port_); }

  // corvane key with the Tor route saved for base_url.
  RunResult Key(const std::string& base_url) {
    corvane::testing::TempDir cfg;
    config::Settings saved;
    saved.BaseURL = base_url;
    saved.Tor = true;
    saved.SOCKS = socks();
    saved.KeyStore = "env";
    EXPECT_FALSE(config::Save(cfg.path(), saved));
    RunOptions options;
    options.args = {"key"};
    options.env = {{"PATH", "/usr/bin:/bin"}, {"CORVANE_CONFIG_DIR", cfg.path()}};
    options.timeout = 20s;
    return RunBinary(CORVANE_BINARY_DIR "/corvane", options);
  }

  static inline corvane::testing::TempDir* dir_ = nullptr;
  static inline corvane::testing::ChildProcess* tor_ = nullptr;
  static inline int port_ = 0;
  static inline bool ready_ = false;
};

TEST_F(KeyOverTorTest, RefusedConnectIsProxyTrouble) {
  RunResult r = Key("http://thisisnotavalidonionname.onion/v1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "corvane: the onion service thisisnotavalidonionname.onion did not answer over Tor; "
            "nothing was sent\n"
            "corvane: check the .onion address; if it is right, try again: each run takes a new "
            "Tor circuit (see \"If it stops answering\" on the website's /p/tor page)\n");

  r = Key("https://gw.example/v1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvane: the Tor SOCKS port (socks5h://" + socks() +
                       ") could not reach gw.example; nothing was sent\n"
                       "corvane: the proxy itself is running; check the API address and try "
                       "again later\n");
}

}  // namespace
}  // namespace corvane::cli
