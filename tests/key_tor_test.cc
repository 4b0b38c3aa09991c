// The failure reporter against a real Tor SOCKS port: tor runs offline (its only way out is a
// dead upstream proxy), so it accepts the connection and credentials and then refuses every
// CONNECT. The corvane binary must call that proxy trouble, not an unreachable host.

#include <gtest/gtest.h>

#include "client/config/settings.h"
#include "offline_tor.h"
#include "testing/gateway_fixture.h"
#include "testing/peer_missing.h"
#include "testing/run_binary.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using corvane::testing::RunCorvane;
using corvane::testing::RunResult;

class KeyOverTorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tor_ = corvane::testing::OfflineTor::Start().release(); }
  static void TearDownTestSuite() {
    delete tor_;
    tor_ = nullptr;
  }
  void SetUp() override {
    if (tor_ == nullptr) {
      CORVANE_PEER_MISSING() << "tor is not installed or did not open its SOCKS port";
    }
  }

  static std::string SOCKS() { return tor_->SOCKS(); }

  // corvane key with the Tor route saved for base_url.
  RunResult Key(const std::string& base_url) {
    corvane::testing::TempDir cfg;
    config::Settings saved;
    saved.BaseURL = base_url;
    saved.Tor = true;
    saved.SOCKS = SOCKS();
    saved.KeyStore = config::KeyStoreKind::kEnv;
    EXPECT_FALSE(config::Save(cfg.Path(), saved));
    return RunCorvane(cfg.Path(), {"key"});
  }

  static inline corvane::testing::OfflineTor* tor_ = nullptr;
};

TEST_F(KeyOverTorTest, RefusedConnectIsProxyTrouble) {
  RunResult r = Key("http://thisisnotavalidonionname.onion/v1");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
            "corvane: the onion service thisisnotavalidonionname.onion did not answer over Tor; "
            "nothing was sent\n"
            "corvane: check the .onion address; if it is right, try again: each run takes a new "
            "Tor circuit (see \"If it stops answering\" on the website's /p/tor page)\n");

  r = Key("https://gw.example/v1");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "corvane: the Tor SOCKS port (socks5h://" + SOCKS() +
                       ") could not reach gw.example; nothing was sent\n"
                       "corvane: the proxy itself is running; check the API address and try "
                       "again later\n");
}

}  // namespace
}  // namespace corvane::cli
