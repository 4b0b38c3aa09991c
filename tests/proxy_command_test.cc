// The proxy command end to end: the real corvane binary against the stand-in gateway, each
// test with a fresh private directory; and the set-up block it prints.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/proxy_setup.h"
#include "client/client.h"
#include "client/config/settings.h"
#include "client/netx/http_client.h"
#include "http_test_util.h"
#include "proxy_process.h"
#include "temp_dir.h"
#include "testing/fixture_os.h"
#include "testing/run_binary.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using corvane::testing::DevGateway;
using corvane::testing::kWindows;
using corvane::testing::ProxyProcess;

// The signal of the cases about the proxy's stop: Ctrl-C (SIGINT), and on Windows the end of
// the session (SIGTERM, through the program's hidden window): Ctrl-C is a Ctrl-Break there,
// which under Wine does not reach a child without a console of its own. Both stop the proxy
// the same way.
constexpr int kStopSignal = kWindows ? SIGTERM : SIGINT;

// Ends a proxy whose clean stop is not the case's subject: as Ctrl-C does, expecting status 0.
// On Windows it is left to be killed when dropped.
void StopAsCtrlC(ProxyProcess& proxy) {
  if (kWindows) {
    return;
  }
  proxy.Signal(SIGINT);
  EXPECT_EQ(proxy.Wait(), 0);
}

// One line of the set-up block as this system's shell sets a variable: the POSIX block quotes
// only the token, PowerShell's quotes every value.
std::string SetLine(const std::string& name, const std::string& value, bool token) {
  if (kWindows) {
    return "$env:" + name + " = '" + value + "'\n";
  }
  return "export " + name + "=" + (token ? "'" + value + "'" : value) + "\n";
}

constexpr std::string_view kCodex =
    "codex -c 'model_provider=\"corvane-sealed\"' -c "
    "'model_providers.corvane-sealed.name=\"corvane "
    "sealed\"' -c 'model_providers.corvane-sealed.base_url=\"http://127.0.0.1:9/v1\"' -c "
    "'model_providers.corvane-sealed.env_key=\"CORVANE_PROXY_TOKEN\"' -c "
    "'model_providers.corvane-sealed.wire_api=\"responses\"'\n";

TEST(ProxySetup, PosixBlockQuotesTheTokenPath) {
  std::string want =
      "corvane proxy: listening on http://127.0.0.1:9, sealing model requests to "
      "https://gw.example/v1 (key 0011223344556677)\n"
      "Transport: normal web (environment proxy settings, if set)\n"
      "Copy one block into the tool's terminal (keep this local token private):\n"
      "# OpenAI SDKs\n"
      "export OPENAI_BASE_URL=http://127.0.0.1:9/v1\n"
      "export OPENAI_API_KEY='tok'\n"
      "# Anthropic SDKs and Claude Code\n"
      "export ANTHROPIC_BASE_URL=http://127.0.0.1:9\n"
      "export ANTHROPIC_AUTH_TOKEN='tok'\n"
      "# Codex (choose your model with -m)\n"
      "export CORVANE_PROXY_TOKEN='tok'\n" +
      std::string(kCodex) +
      "# Local health (no upstream request; reads the token from its private file)\n"
      "curl -H \"Authorization: Bearer $(cat '/home/o'\\''brien/proxy_token')\" "
      "http://127.0.0.1:9/healthz\n"
      "Stop with Ctrl-C (5-second graceful shutdown).\n";
  EXPECT_EQ(ProxySetup("linux", "http://127.0.0.1:9", "https://gw.example/v1", "0011223344556677",
                       "normal web (environment proxy settings, if set)", "tok",
                       "/home/o'brien/proxy_token"),
            want);
}

TEST(ProxySetup, PowerShellBlockDoublesQuotes) {
  std::string want =
      "corvane proxy: listening on http://127.0.0.1:9, sealing model requests to "
      "https://gw.example/v1 (key k)\n"
      "Transport: t\n"
      "Copy one block into the tool's PowerShell window (keep this local token private):\n"
      "# OpenAI SDKs\n"
      "$env:OPENAI_BASE_URL = 'http://127.0.0.1:9/v1'\n"
      "$env:OPENAI_API_KEY = 'tok'\n"
      "# Anthropic SDKs and Claude Code\n"
      "$env:ANTHROPIC_BASE_URL = 'http://127.0.0.1:9'\n"
      "$env:ANTHROPIC_AUTH_TOKEN = 'tok'\n"
      "# Codex (choose your model with -m). Through the npm codex.cmd shim PowerShell can drop "
      "the inner\n"
      "# double quotes; then set CORVANE_PROXY_TOKEN in Git Bash and run this codex line there "
      "instead.\n"
      "$env:CORVANE_PROXY_TOKEN = 'tok'\n" +
      std::string(kCodex) +
      "# Local health (no upstream request; reads the token from its private file)\n"
      "curl.exe -H \"Authorization: Bearer $((Get-Content -Raw 'C:\\Users\\o''brien\\proxy_token')"
      ".Trim())\" http://127.0.0.1:9/healthz\n"
      "Stop with Ctrl-C (5-second graceful shutdown).\n";
  EXPECT_EQ(ProxySetup("windows", "http://127.0.0.1:9", "https://gw.example/v1", "k", "t", "tok",
                       "C:\\Users\\o'brien\\proxy_token"),
            want);
  EXPECT_EQ(ShellQuote("a'b''"), "'a'\\''b'\\'''\\'''");
}

// PowerShell closes a single-quoted string at any of five quotation marks; each one left single
// in a folder name would end the quote and run the rest of the path as code.
TEST(ProxySetup, PowerShellQuoteDoublesEverySingleQuotationMark) {
  struct Case {
    std::string_view In, Want;
  } cases[] = {
      {"", "''"},
      {"C:\\Users\\plain", "'C:\\Users\\plain'"},
      {"a'b", "'a''b'"},
      {"''", "''''''"},
      {"C:\\Users\\O\u2018Brien", "'C:\\Users\\O\u2018\u2018Brien'"},
      {"C:\\Users\\O\u2019Brien'); calc; ('", "'C:\\Users\\O\u2019\u2019Brien''); calc; ('''"},
      {"x\u201ay\u201bz", "'x\u201a\u201ay\u201b\u201bz'"},
      {"\u2019'\u2018", "'\u2019\u2019''\u2018\u2018'"},
      // Neighbours in UTF-8 that are no quotes stay as they are: U+201C, U+2020, U+00E9.
      {"\u201c\u2020\u00e9", "'\u201c\u2020\u00e9'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PowerShellQuote(c.In), c.Want) << c.In;
  }
}

class ProxyCommandTest : public ::testing::Test {
 protected:
  std::string ConfigDir() const { return dir_ / "cfg"; }

  std::map<std::string, std::string> Env(bool with_key = true) const {
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"CORVANE_CONFIG_DIR", ConfigDir()}};
    if (with_key) {
      env["CORVANE_API_KEY"] = "crv_test";
    }
    return env;
  }
  testing::RunResult Run(std::vector<std::string> args, bool with_key = true) {
    testing::RunOptions options;
    options.Args = std::move(args);
    options.Env = Env(with_key);
    options.Timeout = 15s;
    return testing::RunBinary(CORVANE_BINARY_DIR "/corvane", options);
  }
  std::string Token() const {
    std::ifstream in(ConfigDir() + "/proxy_token");
    std::string t;
    std::getline(in, t);
    return t;
  }

  TempDir dir_;
};

TEST_F(ProxyCommandTest, RefusesListenAddressesBeforeReadingSettings) {
  for (std::string listen : {"localhost:8787", "[::1]:8787", "0.0.0.0:8787", "127.0.0.1",
                             "127.0.0.2:8787", "127.0.0.1:8787:1"}) {
    auto r = Run({"--base-url", "http://127.0.0.1:1/v1", "proxy", "--listen", listen});
    EXPECT_EQ(r.Status, 2) << listen;
    EXPECT_EQ(r.Err, "corvane: refusing to listen on " + listen +
                         ": use 127.0.0.1:PORT for the local proxy\n")
        << listen;
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(ConfigDir())) << "the private directory was touched";
  auto stray = Run({"--base-url", "http://127.0.0.1:1/v1", "proxy", "extra"});
  EXPECT_EQ(stray.Status, 2);
  EXPECT_NE(stray.Err.find("proxy takes no arguments"), std::string::npos) << stray.Err;
}

// A port must be a number the system will not wrap: 74323 would otherwise listen on 8787.
TEST_F(ProxyCommandTest, RefusesPortsOutOfRangeBeforeReadingSettings) {
  for (std::string port : {"74323", "65536", "4294975083", "", "http", "-1"}) {
    auto r = Run({"--base-url", "http://127.0.0.1:1/v1", "proxy", "--listen", "127.0.0.1:" + port});
    EXPECT_EQ(r.Status, 2) << port;
    EXPECT_EQ(r.Err,
              "corvane: --listen needs a port number from 0 to 65535, not \"" + port + "\"\n")
        << port;
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(ConfigDir())) << "the private directory was touched";
}

TEST_F(ProxyCommandTest, NeedsAnUpstreamKey) {
  DevGateway gw;
  auto r = Run({"--base-url", gw.BaseURL(), "proxy", "--listen", "127.0.0.1:0"}, false);
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("proxy needs an upstream API key; run corvane init, or set "
                       "CORVANE_API_KEY"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(r.Err.find("listening"), std::string::npos);
}

TEST_F(ProxyCommandTest, ServesPinsOnFirstUseAndStopsOnInterrupt) {
  DevGateway gw;
  ASSERT_GT(gw.Port(), 0);
  ProxyProcess p({"--base-url", gw.BaseURL(), "proxy", "--listen", "127.0.0.1:0"}, Env());
  ASSERT_TRUE(p.WaitFor("Stop with Ctrl-C")) << p.Err();
  const int port = p.Port();
  ASSERT_GT(port, 0) << p.Err();
  const std::string err = p.Err();
  const auto pinned =
      err.find("corvane: first sealed use of " + gw.BaseURL() + ": pinned its key ");
  EXPECT_EQ(pinned, 0u) << err;
  EXPECT_NE(err.find(" in " + ConfigDir() + "/known_keys.json\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Transport: normal web (environment proxy settings, if set)\n"),
            std::string::npos);
  EXPECT_NE(err.find(SetLine("OPENAI_BASE_URL", "http://127.0.0.1:" + std::to_string(port) + "/v1",
                             false)),
            std::string::npos)
      << err;
  const std::string token = Token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(err.find(SetLine("OPENAI_API_KEY", token, true)), std::string::npos);

  auto health = testing::Exchange(port, "GET", "/healthz", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(health.Resp.StatusCode, 200);
  EXPECT_EQ(health.Body, "{\"status\":\"ok\",\"mode\":\"sealed\"}\n");
  auto chat = testing::Exchange(
      port, "POST", "/v1/chat/completions", {{"Authorization", "Bearer " + token}},
      R"({"model":"devgateway/echo","messages":[{"role":"user","content":"hello"}]})");
  EXPECT_EQ(chat.Resp.StatusCode, 200);
  EXPECT_NE(chat.Body.find("echo: hello"), std::string::npos) << chat.Body;
  ASSERT_TRUE(p.WaitFor("route=\"POST /v1/chat/completions\" status=200 ms="));
  EXPECT_TRUE(p.WaitFor("msg=http route=\"GET /healthz\" status=200 ms="));

  p.Signal(kStopSignal);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(p.Err().ends_with("corvane proxy: stopped\n")) << p.Err();

  // A later run starts from the pin: no network request before it listens, so it starts
  // even with the gateway gone, and it prints no pin line.
  gw.Stop();
  ProxyProcess again({"--base-url", gw.BaseURL(), "proxy", "--listen", "127.0.0.1:0"}, Env());
  ASSERT_TRUE(again.WaitFor("Stop with Ctrl-C")) << again.Err();
  EXPECT_EQ(again.Err().find("first sealed use"), std::string::npos);
  EXPECT_TRUE(again.Err().starts_with("corvane proxy: listening on ")) << again.Err();
  EXPECT_NE(again.Err().find(SetLine("OPENAI_API_KEY", token, true)), std::string::npos)
      << "the token stays the same from run to run";
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

TEST_F(ProxyCommandTest, PortBusyEndsWithStatus3) {
  DevGateway gw;
  ProxyProcess first({"--base-url", gw.BaseURL(), "proxy", "--listen", "127.0.0.1:0"}, Env());
  ASSERT_TRUE(first.WaitFor("Stop with Ctrl-C")) << first.Err();
  const std::string listen = "127.0.0.1:" + std::to_string(first.Port());
  auto second = Run({"--base-url", gw.BaseURL(), "proxy", "--listen", listen});
  EXPECT_EQ(second.Status, 3);
  EXPECT_EQ(second.Err,
            "corvane: port busy; stop the existing listener or choose --listen 127.0.0.1:8788\n");
  StopAsCtrlC(first);
}

// The transport line names Tor only for the saved Tor route or an onion address, not for an
// environment proxy that happens to point at Tor.
TEST_F(ProxyCommandTest, TransportLabel) {
  DevGateway gw;
  auto hc = netx::HTTP("", [](std::string_view) { return std::string(); }).value();
  auto pinning = client::New(gw.BaseURL(), "", ConfigDir(), hc, "").value();
  ASSERT_TRUE(pinning->PinnedSealer(Context::Background()).has_value());

  auto env = Env();
  env["HTTPS_PROXY"] = "socks5h://127.0.0.1:9050";
  env["HTTP_PROXY"] = "socks5h://127.0.0.1:9050";
  ProxyProcess plain({"--base-url", gw.BaseURL(), "proxy", "--listen", "127.0.0.1:0"}, env);
  ASSERT_TRUE(plain.WaitFor("Stop with Ctrl-C")) << plain.Err();
  EXPECT_NE(plain.Err().find("\nTransport: normal web (environment proxy settings, if set)\n"),
            std::string::npos);
  StopAsCtrlC(plain);

  config::Settings saved;
  saved.BaseURL = gw.BaseURL();
  saved.Tor = true;
  saved.SOCKS = "127.0.0.1:9";
  saved.KeyStore = config::KeyStoreKind::kEnv;
  ASSERT_FALSE(config::Save(ConfigDir(), saved));
  ProxyProcess tor({"proxy", "--listen", "127.0.0.1:0"}, Env());
  ASSERT_TRUE(tor.WaitFor("Stop with Ctrl-C")) << tor.Err();
  EXPECT_NE(tor.Err().find("\nTransport: external Tor SOCKS (pow: unknown; no direct fallback)\n"),
            std::string::npos)
      << tor.Err();
  StopAsCtrlC(tor);
}

// Ctrl-C during a long stream: the stream gets the grace period, then its connection is cut
// and the command still ends cleanly.
TEST_F(ProxyCommandTest, InterruptCutsALongStreamAfterTheGracePeriod) {
  DevGateway gw;
  ProxyProcess p({"--base-url", gw.BaseURL(), "proxy", "--listen", "127.0.0.1:0"}, Env());
  ASSERT_TRUE(p.WaitFor("Stop with Ctrl-C")) << p.Err();
  const int port = p.Port();
  auto hc = netx::HTTP("", [](std::string_view) { return std::string(); }).value();
  netx::OutgoingRequest fault;
  fault.Method = "POST";
  fault.URL = "http://127.0.0.1:" + std::to_string(gw.Port()) + "/_dev/faults";
  fault.Body = "event-delay;ms=400";
  ASSERT_TRUE(hc->Do(Context::Background(), fault).has_value());

  std::string words;
  for (int i = 0; i < 40; ++i) {
    words += "w" + std::to_string(i) + " ";
  }
  const std::string body =
      R"({"model":"devgateway/echo","stream":true,"messages":[{"role":"user","content":")" + words +
      R"("}]})";
  testing::RawConn conn(port);
  conn.Send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nX-Api-Key: " + Token() + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  ASSERT_NE(conn.ReadContains("event: message_start").find("message_start"), std::string::npos);
  p.Signal(kStopSignal);
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_TRUE(p.Err().ends_with("corvane proxy: stopped\n")) << p.Err();
  conn.ReadToEOF(5000ms);
  EXPECT_TRUE(conn.SawEOF()) << "the connection is closed after the grace period";
  EXPECT_EQ(conn.Received().find("event: message_stop"), std::string::npos)
      << "the stream could not have finished within the grace period";
}

}  // namespace
}  // namespace corvane::cli
