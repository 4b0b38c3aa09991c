// The transport against real peers: openssl s_server for TLS, tinyproxy as the environment's
// HTTP proxy. Each test starts its peer on a free port and stops it.

#include <gtest/gtest.h>

#include <map>

#include "client/netx/http_client.h"
#include "client/netx/net_error.h"
#include "client/reachability.h"
#include "net_fixtures.h"
#include "platform/io.h"
#include "testing/peer_missing.h"

namespace corvane::netx {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::EnvFrom;
using corvane::testing::GetRequest;
using corvane::testing::RawServer;
using corvane::testing::ReadUntil;
using corvane::testing::SendAll;
using corvane::testing::TempDir;

// An IPv4 address of this machine that is not loopback, or "": the environment proxy never
// applies to loopback targets, so proxied targets need another local address.
std::string OutsideAddress() { return corvane::testing::OutsideIPv4Address(); }

// A throwaway CA and a server certificate for localhost, 127.0.0.1 and extra_ip.
class TestPKI {
 public:
  // When openssl is absent the constructor returns with ok_ still false, so the test skips.
  // Otherwise it runs three steps, all logging to one file: a self-signed CA, a server key with
  // its request, and a certificate the CA signs. The && chain stops at the first failing step, so
  // ok_ is true only when all three succeed.
  explicit TestPKI(const std::string& extra_ip) {
    if (!corvane::testing::HaveProgram("openssl")) {
      return;
    }
    // The log sits in the temporary directory, so openssl's output can still be read after a
    // failed step.
    std::string log = dir_ / "openssl.log";
    std::ofstream(dir_ / "ext.cnf", std::ios::binary)
        << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
        << "subjectAltName=DNS:localhost,IP:127.0.0.1"
        << (extra_ip.empty() ? "" : ",IP:" + extra_ip) << "\n";
    using corvane::testing::RunQuiet;
    // The CA key is an unencrypted P-256 key (-nodes), and the CA certificate lasts two days. It
    // is marked critical CA:TRUE with keyCertSign, so a client given this file as its only trust
    // store accepts certificates it signs.
    ok_ = RunQuiet({"openssl",
                    "req",
                    "-x509",
                    "-newkey",
                    "ec",
                    "-pkeyopt",
                    "ec_paramgen_curve:prime256v1",
                    "-nodes",
                    "-keyout",
                    dir_ / "ca.key",
                    "-out",
                    CA(),
                    "-days",
                    "2",
                    "-subj",
                    "/CN=corvane test CA",
                    "-addext",
                    "basicConstraints=critical,CA:TRUE",
                    "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"},
                   log) &&
          RunQuiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", Key(), "-out", dir_ / "srv.csr", "-subj", "/CN=localhost"},
                   log) &&
          RunQuiet({"openssl", "x509", "-req", "-in", dir_ / "srv.csr", "-CA", CA(), "-CAkey",
                    dir_ / "ca.key", "-CAcreateserial", "-out", Cert(), "-days", "2", "-extfile",
                    dir_ / "ext.cnf"},
                   log);
  }
  // False both when openssl is missing and when any of the three steps failed; the paths below are
  // formed either way, but the files may not exist.
  bool OK() const { return ok_; }
  std::string CA() const { return dir_ / "ca.pem"; }
  std::string Cert() const { return dir_ / "srv.pem"; }
  std::string Key() const { return dir_ / "srv.key"; }
  const TempDir& Dir() const { return dir_; }

 private:
  // Holds the keys, certificates and logs. TLSServer also writes its log here through Dir(), and
  // each test declares the PKI before its servers, so the directory outlives them.
  TempDir dir_;
  bool ok_ = false;
};

// openssl s_server answering every request with its status page.
class TLSServer {
 public:
  // Listens on ip and a free port with the PKI's certificate, allowing only the protocol that
  // version_flag names. -www answers each request with a status page that names the negotiated
  // protocol. version_flag + 1 drops the leading dash, so "-tls1_3" logs to "s_server-tls1_3.log".
  TLSServer(const TestPKI& pki, const std::string& ip, const char* version_flag)
      : port_(corvane::testing::FreePort()),
        process_({"openssl", "s_server", "-accept", ip + ":" + std::to_string(port_), "-cert",
                  pki.Cert(), "-key", pki.Key(), version_flag, "-www", "-quiet"},
                 pki.Dir() / ("s_server-" + std::string(version_flag + 1) + ".log")) {
    // Ready only if the port accepts connections within 10 seconds; tests assert it before sending
    // anything.
    ready_ = corvane::testing::WaitForPort(ip.c_str(), port_, 10s);
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  // Must stay declared before process_: members initialise in declaration order, and process_'s
  // arguments read port_.
  int port_;
  ChildProcess process_;
  bool ready_ = false;
};

TEST(TLSTest, TLS13IsAcceptedAndTLS12Refused) {
  TestPKI pki("");
  if (!pki.OK()) {
    CORVANE_PEER_MISSING() << "openssl could not make the test certificates";
  }
  TLSServer tls13(pki, "127.0.0.1", "-tls1_3");
  TLSServer tls12(pki, "127.0.0.1", "-tls1_2");
  // Both servers must be up first, or a failed start would look like a TLS refusal.
  ASSERT_TRUE(tls13.Ready() && tls12.Ready());

  // Trust comes from SSL_CERT_FILE, replacing the system store.
  auto client = HTTP("", EnvFrom({{"SSL_CERT_FILE", pki.CA()}}));
  ASSERT_TRUE(client.has_value());
  // One 20-second deadline covers all three requests; the guard calls release when the test ends,
  // including on an early ASSERT return.
  auto [ctx, release] = WithTimeout(Context::Background(), 20s);
  ScopeGuard guard(release);

  auto ok =
      (*client)->Do(ctx, GetRequest("https://localhost:" + std::to_string(tls13.Port()) + "/v1"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->StatusCode, 200);
  // Reads at most 1 << 20 = 1048576 bytes. A read error gives "", which makes the next check fail
  // instead of throwing.
  std::string page = io::ReadAtMost(*ok->Body, 1 << 20).value_or("");
  // Finding "TLSv1.3" in s_server's page proves the protocol actually negotiated, not merely that
  // something answered.
  EXPECT_NE(page.find("TLSv1.3"), std::string::npos);

  auto old =
      (*client)->Do(ctx, GetRequest("https://localhost:" + std::to_string(tls12.Port()) + "/v1"));
  ASSERT_FALSE(old.has_value());
  // The first NetError in the chain must be the TLS step, which shows the TCP connect succeeded
  // and the handshake was refused.
  auto nets = NetErrors(old.error());
  ASSERT_FALSE(nets.empty()) << old.error().Message();
  EXPECT_EQ(nets[0]->Op, Op::kTLS) << old.error().Message();
  // A version refusal is not unreachability: the server answered, so the caller must not be told
  // the host is down.
  EXPECT_FALSE(client::IsUnreachable(old.error()));

  // Without the test CA the same server is not trusted.
  auto untrusted = HTTP("", EnvFrom({{"SSL_CERT_FILE", "/nonexistent/ca.pem"}}));
  ASSERT_TRUE(untrusted.has_value());
  // Same server, but this client trusts nothing that exists, so verification fails and the error
  // again comes from the TLS step.
  auto refused =
      (*untrusted)
          ->Do(ctx, GetRequest("https://localhost:" + std::to_string(tls13.Port()) + "/v1"));
  ASSERT_FALSE(refused.has_value());
  nets = NetErrors(refused.error());
  ASSERT_FALSE(nets.empty());
  EXPECT_EQ(nets[0]->Op, Op::kTLS) << refused.error().Message();
}

// Each test gets its own tinyproxy on a free loopback port. The fixture skips without tinyproxy or
// without a non-loopback local address, since no proxy case can be exercised then.
class TinyproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = OutsideAddress();
    if (outside_.empty() || !corvane::testing::HaveProgram("tinyproxy")) {
      GTEST_SKIP() << "needs tinyproxy and a non-loopback local address";
    }
    port_ = corvane::testing::FreePort();
    // The proxy listens on and admits only 127.0.0.1. LogLevel Connect records the CONNECT lines
    // that the HTTPS test looks for in the log.
    std::ofstream(dir_ / "tinyproxy.conf", std::ios::binary)
        << "Port " << port_ << "\nListen 127.0.0.1\n"
        << "Timeout 30\nLogLevel Connect\nMaxClients 20\n"
        << "Allow 127.0.0.1\n";
    // -d keeps tinyproxy in the foreground, so the ChildProcess holds it and its output lands in
    // tinyproxy.log, which ProxyLog reads.
    proxy_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"},
        dir_ / "tinyproxy.log");
    // A fatal failure in SetUp stops the test body from running against a proxy that never opened
    // its port.
    ASSERT_TRUE(corvane::testing::WaitForPort("127.0.0.1", port_, 10s));
  }

  std::string ProxyLog() { return corvane::testing::ReadFile(dir_ / "tinyproxy.log"); }
  // Includes the scheme; one case below passes only host and port.
  std::string ProxyURL() { return "http://127.0.0.1:" + std::to_string(port_); }

  TempDir dir_;
  std::string outside_;
  int port_ = 0;
  // Declared after dir_, so it is destroyed first and the proxy stops before its directory is
  // removed.
  std::unique_ptr<ChildProcess> proxy_;
};

// Answers one request and keeps its text.
struct EchoServer {
  // The handler reads up to the blank line that ends the headers and stores them. It then replies
  // with the fixed two-byte body "ok" and Connection: close, so each request uses its own
  // connection.
  explicit EchoServer(const std::string& ip)
      : Server(
            [this](int& fd) {
              std::string req = ReadUntil(fd, "\r\n\r\n");
              {
                // The handler and Last() may run on different threads, so Mu guards LastRequest on
                // both sides.
                std::lock_guard lock(Mu);
                LastRequest = req;
              }
              SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            },
            ip.c_str()) {}
  // Returns the headers of the latest request, or "" before any arrives.
  std::string Last() {
    std::lock_guard lock(Mu);
    return LastRequest;
  }
  std::mutex Mu;
  std::string LastRequest;
  // Declared last, so the server starts after Mu and LastRequest exist and is destroyed before
  // them, while its handler may still touch them.
  RawServer Server;
};

// Each case builds a client from its own variables only and fetches one echo server; tinyproxy's
// mark in the received headers shows whether the request went through the proxy.
TEST_F(TinyproxyTest, HttpTargetsGoThroughTheProxyUnlessExemptOrLoopback) {
  EchoServer outside(outside_);
  EchoServer loopback("127.0.0.1");
  ASSERT_TRUE(outside.Server.OK() && loopback.Server.OK());
  std::string outside_url =
      "http://" + outside_ + ":" + std::to_string(outside.Server.Port()) + "/v1/x";
  std::string loopback_url = "http://127.0.0.1:" + std::to_string(loopback.Server.Port()) + "/v1/x";

  struct Case {
    const char* Name;
    std::map<std::string, std::string> Env;
    bool LoopbackTarget;
    bool ViaProxy;
  };
  // The cases are: a lower-case name and a value without a scheme are accepted; NO_PROXY entries
  // may have spaces after commas; the CIDR block outside_/16 covers outside_; an entry with port 1
  // does not match the echo server's port, so the proxy is still used; HTTPS_PROXY is ignored for
  // http URLs.
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", ProxyURL()}}, false, true},
      {"lower-case http_proxy, no scheme",
       {{"http_proxy", "127.0.0.1:" + std::to_string(port_)}},
       false,
       true},
      {"NO_PROXY names the host",
       {{"HTTP_PROXY", ProxyURL()}, {"NO_PROXY", "example.org, " + outside_}},
       false,
       false},
      {"no_proxy with a CIDR block",
       {{"HTTP_PROXY", ProxyURL()}, {"no_proxy", outside_ + "/16"}},
       false,
       false},
      {"NO_PROXY for another port",
       {{"HTTP_PROXY", ProxyURL()}, {"NO_PROXY", outside_ + ":1"}},
       false,
       true},
      {"loopback is never proxied", {{"HTTP_PROXY", ProxyURL()}}, true, false},
      {"HTTPS_PROXY does not serve http", {{"HTTPS_PROXY", ProxyURL()}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh client per case, so one case's variables cannot carry over into the next.
    auto client = HTTP("", EnvFrom(c.Env));
    ASSERT_TRUE(client.has_value());
    auto resp = (*client)->Do(Context::Background(),
                              GetRequest(c.LoopbackTarget ? loopback_url : outside_url));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    // The body "ok" shows the request reached the echo server, whether it went direct or through
    // the proxy.
    EXPECT_EQ(io::ReadAtMost(*resp->Body, 100).value(), "ok");
    std::string seen = c.LoopbackTarget ? loopback.Last() : outside.Last();
    // tinyproxy marks what it forwards with a Via header.
    EXPECT_EQ(seen.find("tinyproxy") != std::string::npos, c.ViaProxy) << seen;
  }
}

TEST_F(TinyproxyTest, HttpsTargetsTunnelThroughTheProxy) {
  // outside_ goes into the certificate's names, so verification passes for a URL that uses the IP
  // address.
  TestPKI pki(outside_);
  if (!pki.OK()) {
    CORVANE_PEER_MISSING() << "openssl could not make the test certificates";
  }
  // Bound to the outside address, not loopback, because loopback targets would never use the
  // proxy.
  TLSServer tls(pki, outside_, "-tls1_3");
  ASSERT_TRUE(tls.Ready());
  std::string url = "https://" + outside_ + ":" + std::to_string(tls.Port()) + "/v1";
  // tinyproxy logs this text for each tunnel it opens; finding it proves the HTTPS request went
  // through CONNECT.
  std::string connect_line = "CONNECT " + outside_ + ":" + std::to_string(tls.Port());

  auto proxied = HTTP("", EnvFrom({{"HTTPS_PROXY", ProxyURL()}, {"SSL_CERT_FILE", pki.CA()}}));
  ASSERT_TRUE(proxied.has_value());
  auto resp = (*proxied)->Do(Context::Background(), GetRequest(url));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  resp->Body->Close();
  EXPECT_NE(ProxyLog().find(connect_line), std::string::npos) << ProxyLog();

  // Exempted by NO_PROXY: the proxy sees no second CONNECT.
  auto direct = HTTP(
      "",
      EnvFrom({{"HTTPS_PROXY", ProxyURL()}, {"NO_PROXY", outside_}, {"SSL_CERT_FILE", pki.CA()}}));
  ASSERT_TRUE(direct.has_value());
  auto resp2 = (*direct)->Do(Context::Background(), GetRequest(url));
  ASSERT_TRUE(resp2.has_value()) << resp2.error().Message();
  std::string log = ProxyLog();
  // Equal first and last positions mean the CONNECT line appears only once, from the first
  // request; a second tunnel would move rfind further along.
  EXPECT_EQ(log.find(connect_line), log.rfind(connect_line));
}

// Three failure kinds must stay apart: a malformed proxy value is an invalid proxy URL; a refused
// connection to the proxy is proxy-unreachable with "connection refused"; a proxy name that does
// not resolve is proxy-unreachable with its own reason. None of them may be reported as the target
// being unreachable.
TEST(ProxySettingTest, UnreadableOrDeadProxiesFailBeforeAnythingIsSent) {
  EchoServer target("127.0.0.1");
  // A non-loopback name so that the proxy rules apply; nothing is ever resolved.
  const std::string url = "https://api.example.test/v1/models";
  // The values are: no host, an unclosed IPv6 bracket, a non-http scheme, a port above 65535, and
  // a bad percent escape.
  for (const char* value :
       {"http://", "http://[::1", "ftp://proxy.example:21", "http://proxy:99999", "%zz"}) {
    SCOPED_TRACE(value);
    auto client = HTTP("", EnvFrom({{"HTTPS_PROXY", value}}));
    ASSERT_TRUE(client.has_value());
    auto resp = (*client)->Do(Context::Background(), GetRequest(url));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(client::IsInvalidProxyURL(resp.error())) << resp.error().Message();
    EXPECT_FALSE(client::IsUnreachable(resp.error()));
    EXPECT_FALSE(client::IsProxyUnreachable(resp.error()));
  }
  // A port found free, so nothing listens there and connecting to it is refused.
  int dead = corvane::testing::FreePort();
  // The lower-case https_proxy is read as well.
  auto client = HTTP("", EnvFrom({{"https_proxy", "http://127.0.0.1:" + std::to_string(dead)}}));
  ASSERT_TRUE(client.has_value());
  auto resp = (*client)->Do(Context::Background(), GetRequest(url));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(client::IsProxyUnreachable(resp.error())) << resp.error().Message();
  EXPECT_FALSE(client::IsUnreachable(resp.error()));
  EXPECT_FALSE(client::IsInvalidProxyURL(resp.error()));
  EXPECT_EQ(client::UnreachableReason(resp.error()), "connection refused");
  // A proxy whose own name does not resolve is also proxy-unreachable.
  auto unnamed = HTTP("", EnvFrom({{"HTTPS_PROXY", "http://no-such-proxy.invalid:3128"}}));
  auto resp2 = (*unnamed)->Do(Context::Background(), GetRequest(url));
  ASSERT_FALSE(resp2.has_value());
  EXPECT_TRUE(client::IsProxyUnreachable(resp2.error())) << resp2.error().Message();
  EXPECT_EQ(client::UnreachableReason(resp2.error()), "the host name does not resolve");
  // The local echo server never received a request.
  EXPECT_TRUE(target.Last().empty());
}

}  // namespace
}  // namespace corvane::netx
