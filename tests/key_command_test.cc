// The key command and the failure reporter end to end: the real corvane binary against the
// stand-in gateway, each test with a fresh private directory.

#include <gtest/gtest.h>

#include <filesystem>

// Cases name only the fields they care about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "app_fixture.h"
#include "build_info.h"
#include "cli/failure.h"
#include "cli/key.h"
#include "client/client.h"
#include "client/config/settings.h"
#include "http_test_util.h"
#include "temp_dir.h"
#include "testing/gateway_fixture.h"
#include "testing/run_binary.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using corvane::testing::RunCorvane;
using corvane::testing::RunResult;

class KeyCommandTest : public corvane::testing::GatewayTest {
 protected:
  std::string Pins() const { return ConfigDir() + "/known_keys.json"; }

  RunResult Corvane(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return RunCorvane(ConfigDir(), std::move(args), std::move(env), "", 15s);
  }
  RunResult Key(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"--base-url", gw_.BaseURL(), "key"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Corvane(args, std::move(env));
  }

  // The gateway's current key, fetched through the API client itself.
  envelope::KeyInfo Offered() {
    auto api = client::New(gw_.BaseURL(), "", dir_ / "scratch", hc_, "");
    auto sealer = api.value()->FetchKey(Context::Background());
    EXPECT_TRUE(sealer.has_value());
    return sealer ? sealer->Info() : envelope::KeyInfo{};
  }

  std::string Text(const envelope::KeyInfo& k, const std::string& pin) {
    std::string out = "gateway      " + gw_.BaseURL() + "\n" + "kid          " + k.KID + "\n" +
                      "fingerprint  " + k.Fingerprint + "\n" + "suite        " + k.Suite + "\n" +
                      "public key   " + k.PublicKey + "\n";
    if (!k.NotAfter.IsZero()) {
      out += "not after    " + timefmt::FormatRFC3339(k.NotAfter, false) + "\n";
    }
    return out + "pin          " + pin + "\n";
  }
};

TEST_F(KeyCommandTest, PinsOnFirstUseAndRefusesARotatedKey) {
  const envelope::KeyInfo first = Offered();

  RunResult r = Key();
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out, Text(first, "new: pinned in " + Pins() +
                                   " (compare the fingerprint with the one on the website)"));
  const std::string pinned = TempDir::ReadFile(Pins());
  EXPECT_NE(pinned.find(first.PublicKey), std::string::npos);

  r = Key();
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, Text(first, "matches the pinned key"));
  r = Key({"--repin"});
  EXPECT_EQ(r.Out, Text(first, "matches the pinned key"));
  EXPECT_EQ(TempDir::ReadFile(Pins()), pinned);

  Dev("POST", "/_dev/rotate", "");
  const envelope::KeyInfo second = Offered();
  ASSERT_NE(second.KID, first.KID);
  r = Key();
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(
      r.Err.starts_with("\ncorvane: WARNING: THE GATEWAY'S SEALED KEY HAS CHANGED\n"
                        "  gateway       " +
                        gw_.BaseURL() +
                        "\n"
                        "  pinned key    " +
                        first.KID + " (pinned "))
      << r.Err;
  EXPECT_NE(r.Err.find("                fingerprint " + first.Fingerprint +
                       "\n"
                       "  offered key   " +
                       second.KID +
                       "\n"
                       "                fingerprint " +
                       second.Fingerprint + "\n"),
            std::string::npos)
      << r.Err;
  EXPECT_TRUE(r.Err.ends_with("\n  corvane key --repin\n\n"));
  EXPECT_EQ(TempDir::ReadFile(Pins()), pinned);

  r = Key({"--repin"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, Text(second, "replaced: the new key is pinned in " + Pins()));

  r = Key({"--json"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "{\n"
            "  \"kid\": \"" +
                second.KID +
                "\",\n"
                "  \"suite\": \"" +
                second.Suite +
                "\",\n"
                "  \"public_key\": \"" +
                second.PublicKey +
                "\",\n"
                "  \"not_after\": \"" +
                timefmt::FormatRFC3339(second.NotAfter) +
                "\",\n"
                "  \"fingerprint\": \"" +
                second.Fingerprint +
                "\",\n"
                "  \"gateway\": \"" +
                gw_.BaseURL() +
                "\",\n"
                "  \"pin\": \"match\"\n"
                "}\n");
}

TEST_F(KeyCommandTest, ReportsFailures) {
  // Nothing listens on port 1 of loopback.
  RunResult r = Corvane({"--base-url", "http://127.0.0.1:1/v1", "key"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
            "corvane: could not connect to 127.0.0.1:1: connection refused\n"
            "corvane: check your network (and Tor, if you use it); " +
                UnreachableHint(BaseSource::kFlag, BuildDefaultBaseURL()) + "\n");

  Dev("POST", "/_dev/faults", "401");
  r = Key();
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err,
            "corvane: fetch the sealed key: HTTP 401 invalid_api_key: invalid API key\n"
            "corvane: check your API key (none is set: run corvane init or set "
            "CORVANE_API_KEY)\n");
  Dev("POST", "/_dev/faults", "401");
  r = Key({}, {{"CORVANE_API_KEY", "crv_wrong"}});
  EXPECT_EQ(r.Err,
            "corvane: fetch the sealed key: HTTP 401 invalid_api_key: invalid API key\n"
            "corvane: check your API key (CORVANE_API_KEY)\n");
  EXPECT_FALSE(std::filesystem::exists(Pins()));

  if (BuildDefaultBaseURL().empty()) {
    r = Corvane({"key"});
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Err,
              "corvane: no API address is set (https://api.corvane.example/v1 is only a "
              "placeholder)\n"
              "corvane: set CORVANE_BASE_URL to your API URL, e.g. https://<api host>/v1 "
              "(or pass --base-url)\n");
  }

  r = Corvane({"key", "extra"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err, "corvane: key takes no arguments\n");
}

// Routes that fail before the API address is tried, through the real transport.
TEST_F(KeyCommandTest, ReportsRouteFailures) {
  RunResult r =
      Corvane({"--base-url", "https://gw.example/v1", "key"}, {{"HTTPS_PROXY", "http://[::1"}});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err,
            "corvane: HTTPS_PROXY is not a valid proxy URL (for Tor: socks5h://127.0.0.1:9050); "
            "correct or unset it; nothing was sent\n");

  // A saved Tor route with nothing listening on its port (port 1 of loopback).
  config::Settings saved;
  saved.BaseURL = "https://gw.example/v1";
  saved.Tor = true;
  saved.SOCKS = "127.0.0.1:1";
  saved.KeyStore = config::KeyStoreKind::kEnv;
  ASSERT_FALSE(config::Save(ConfigDir(), saved));
  r = Corvane({"key"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err,
            "corvane: could not connect to the Tor SOCKS port (socks5h://127.0.0.1:1): connection "
            "refused; nothing was sent\n"
            "corvane: start Tor on that port, or run corvane init --tor yes --socks "
            "127.0.0.1:PORT; the API address was not tried\n");
  EXPECT_EQ(r.Out, "");
}

TEST_F(KeyCommandTest, TimeOutNamesTheLimit) {
  // In process, so that the request limit can be short.
  AppFixture f;
  f.Env["CORVANE_CONFIG_DIR"] = ConfigDir();
  f.App.ShortLimit = 300ms;
  Dev("POST", "/_dev/faults", "delay;ms=2000");
  const std::vector<std::string> args = {"key", "--base-url", gw_.BaseURL()};
  EXPECT_EQ(f.App.Run(Context::Background(), args), 1);
  EXPECT_EQ(f.Out.str(), "");
  EXPECT_EQ(f.Err.str(), "corvane: the request to 127.0.0.1:" + std::to_string(gw_.Port()) +
                             " timed out after 300ms\n"
                             "corvane: check your network, then try again\n");
}

}  // namespace
}  // namespace corvane::cli
