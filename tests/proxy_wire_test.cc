// The proxy on a real socket, fed raw request lines by a tool and hostile replies by an
// upstream: model ids that try to leave their path segment, ids that are not UTF-8, a model
// list over the read limit and a reply header too large to take.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>

#include "client/client.h"
#include "client/proxy.h"
#include "http_test_util.h"
#include "net_fixtures.h"
#include "testing/gateway_fixture.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::RawServer;
using testing::WireResponse;

const std::string kToken(64, 'w');

// Reads one whole request (head and Content-Length body) from fd.
std::string ReadRequest(int fd) {
  std::string got = testing::ReadUntil(fd, "\r\n\r\n");
  const auto head_end = got.find("\r\n\r\n");
  const auto length = got.find("Content-Length: ");
  if (head_end != std::string::npos && length != std::string::npos && length < head_end) {
    const std::size_t want = std::stoul(got.substr(length + 16));
    const std::size_t have = got.size() - head_end - 4;
    if (want > have) {
      got += testing::ReadN(fd, want - have);
    }
  }
  return got;
}

// An upstream that answers every request with the given bytes, then closes.
RawServer::Handler Answer(std::string reply) {
  return [reply = std::move(reply)](int& fd) {
    ReadRequest(fd);
    testing::SendAll(fd, reply);
  };
}

// An upstream that passes each request on to the stand-in gateway and its answer back,
// with extra header lines put in after the status line.
RawServer::Handler Relay(int gateway_port, std::string extra_headers) {
  return [gateway_port, extra = std::move(extra_headers)](int& fd) {
    std::string req = ReadRequest(fd);
    req.insert(req.find("\r\n") + 2, "Connection: close\r\n");
    testing::RawConn gw(gateway_port);
    gw.Send(req);
    std::string reply = gw.ReadToEOF(10s);
    reply.insert(reply.find("\r\n") + 2, extra);
    testing::SendAll(fd, reply);
  };
}

class ProxyWireTest : public testing::GatewayTest {
 protected:
  ProxyWireTest() : GatewayTest({}, "gw.log") {}

  void SetUp() override {
    GatewayTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    auto gw_api = New(gw_.BaseURL(), "crv_own", dir_ / "cfg", hc_, "").value();
    sealer_ = std::make_unique<envelope::Sealer>(gw_api->FetchKey(Context::Background()).value());
  }

  // The proxy served on a loopback port, its upstream at base_url.
  std::unique_ptr<testing::TestServer> Serve(const std::string& base_url) {
    auto api = New(base_url, "crv_own", dir_ / "cfg", hc_, "").value();
    ProxyOptions o;
    o.LocalToken = kToken;
    proxies_.push_back(NewProxy(api, *sealer_, o));
    return std::make_unique<testing::TestServer>(proxies_.back()->AsHandler());
  }

  static WireResponse Send(const testing::TestServer& s, const std::string& method,
                           const std::string& target, const std::string& body = "") {
    return Exchange(s.Port(), method, target, {{"X-Api-Key", kToken}}, body);
  }

  // Every path the stand-in gateway has been asked for, in order.
  std::vector<std::string> GatewayPaths() {
    std::ifstream in(dir_ / "gw.log");
    std::vector<std::string> paths;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) {
        paths.emplace_back(boost::json::parse(line).at("path").as_string());
      }
    }
    return paths;
  }

  static boost::json::object ErrorOf(const WireResponse& r) {
    return boost::json::parse(r.Body).at("error").as_object();
  }

  std::unique_ptr<envelope::Sealer> sealer_;
  std::vector<std::shared_ptr<Proxy>> proxies_;
};

// A model id stays one path segment under /models: dot segments in any spelling never reach
// another gateway route with the proxy's key, and an id that is not UTF-8 is the tool's fault.
TEST_F(ProxyWireTest, ModelIdsThatLeaveTheirSegmentAreRefused) {
  auto proxy = Serve(gw_.BaseURL());
  const std::vector<std::string> before = GatewayPaths();
  const std::string refused[] = {
      "/v1/models/../credits",
      "/v1/models/../usage",
      "/v1/models/../sealed/key",
      "/v1/models/%2e%2e/credits",
      "/v1/models/.%2E/credits",
      "/v1/models/..",
      "/v1/models/.",
      "/v1/models/a/../../credits",
      "/v1/models/%2E%2E%2Fcredits",
      "/v1/models/\xff",
      "/v1/models/%FF",
      "/v1/models/x%C0%AFy",
      "/v1/models/a%ED%A0%80",
      "/v1/models/\xc3(/../../credits",
  };
  for (const std::string& target : refused) {
    WireResponse r = Send(*proxy, "GET", target);
    EXPECT_EQ(r.Resp.StatusCode, 400) << target << ": " << r.Body;
    if (r.Resp.StatusCode == 400) {
      EXPECT_EQ(ErrorOf(r).at("code").as_string(), "invalid_model_id") << target;
      EXPECT_EQ(ErrorOf(r).at("type").as_string(), "invalid_request_error") << target;
    }
  }
  EXPECT_EQ(GatewayPaths(), before) << "nothing reached the gateway";

  // Ids that stay inside their segment still pass, a slash in the id travelling escaped.
  struct Pass {
    std::string Target;
    int Status;
    std::string Upstream;  // the raw path the gateway saw
  };
  const Pass passed[] = {
      {"/v1/models/devgateway/echo", 200, "/v1/models/devgateway%2Fecho"},
      {"/v1/models/devgateway%2Fecho", 200, "/v1/models/devgateway%2Fecho"},
      {"/v1/models/a..b", 404, "/v1/models/a..b"},
      {"/v1/models/caf%C3%A9%20x", 404, "/v1/models/caf%C3%A9%20x"},
  };
  for (const auto& p : passed) {
    WireResponse r = Send(*proxy, "GET", p.Target);
    EXPECT_EQ(r.Resp.StatusCode, p.Status) << p.Target << ": " << r.Body;
    std::ifstream in(dir_ / "gw.log");
    std::string last;
    for (std::string line; std::getline(in, line);) {
      last = line.empty() ? last : line;
    }
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(boost::json::parse(last).at("raw_path").as_string(), p.Upstream) << p.Target;
  }
}

// A path is known only as the route table reads it, segment by segment: an escaped slash
// makes one segment of two, so such a path names no route and is unknown (404), never a known
// route asked with the wrong method (405). Escapes of other characters still name the route.
TEST_F(ProxyWireTest, EscapedSlashesNameNoKnownRoute) {
  auto proxy = Serve(gw_.BaseURL());
  struct Case {
    std::string Method;
    std::string Target;
    int Status;
    std::string Code;
  };
  const Case cases[] = {
      {"GET", "/v1%2Fmodels", 404, "route_not_found"},
      {"POST", "/v1%2Fchat%2Fcompletions", 404, "route_not_found"},
      {"POST", "/v1/chat%2fcompletions", 404, "route_not_found"},
      {"DELETE", "/v1%2Fmessages", 404, "route_not_found"},
      {"GET", "/v1/chat/completions", 405, "method_not_allowed"},
      {"GET", "/v1/chat/%63ompletions", 405, "method_not_allowed"},
      {"PUT", "/v1/%6Dodels", 405, "method_not_allowed"},
  };
  for (const Case& c : cases) {
    WireResponse r = Send(*proxy, c.Method, c.Target);
    EXPECT_EQ(r.Resp.StatusCode, c.Status) << c.Method << " " << c.Target << ": " << r.Body;
    if (c.Target.find("messages") == std::string::npos && r.Resp.StatusCode == c.Status) {
      EXPECT_EQ(ErrorOf(r).at("code").as_string(), c.Code) << c.Method << " " << c.Target;
    }
  }
}

// A model list over the read limit is never passed on as a cut but complete-looking 200.
TEST_F(ProxyWireTest, ModelListOverTheLimitIsRefused) {
  const std::size_t limit = 32u << 20;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
  std::string exact = R"({"data":[],"pad":")";
  exact += std::string(limit - exact.size() - 2, 'x') + "\"}";
  struct Case {
    std::string Body;
    int Status;
  };
  const Case cases[] = {
      {exact, 200},
      {exact + " ", 502},
      {exact + std::string(8u << 20, ' '), 502},
  };
  for (const auto& c : cases) {
    RawServer upstream(
        Answer(head + "Content-Length: " + std::to_string(c.Body.size()) + "\r\n\r\n" + c.Body));
    auto proxy = Serve("http://127.0.0.1:" + std::to_string(upstream.Port()) + "/v1");
    WireResponse r = Send(*proxy, "GET", "/v1/models");
    EXPECT_EQ(r.Resp.StatusCode, c.Status) << c.Body.size();
    if (c.Status == 200) {
      EXPECT_EQ(r.Body.size(), limit);
      continue;
    }
    EXPECT_EQ(ErrorOf(r).at("code").as_string(), "reply_too_large");
    EXPECT_EQ(ErrorOf(r).at("message").as_string(),
              "corvane proxy: the gateway reply is larger than the proxy passes on (33554432 "
              "bytes)");
  }
}

// A gateway reply with more header than a tool's client (or the proxy's own reply writer)
// takes ends in the proxy's error, never in an empty reply; a header the transport itself
// refuses does too.
TEST_F(ProxyWireTest, OversizedUpstreamHeaderGivesAnError) {
  struct Case {
    std::string Target;
    bool Stream;
    std::string Header;  // name, added with a value of the given size
    std::size_t Size;
    int Status;
    std::string Code;  // OpenAI code, or Messages type
  };
  const Case cases[] = {
      {"/v1/chat/completions", false, "X-Request-Id", 60 << 10, 200, ""},
      {"/v1/chat/completions", false, "X-Request-Id", 70 << 10, 502, "reply_too_large"},
      {"/v1/messages", true, "X-Ratelimit-Limit-Requests", 70 << 10, 502, "api_error"},
      {"/v1/responses", true, "X-Other", 70 << 10, 502, "reply_too_large"},
      {"/v1/models", false, "X-Request-Id", 70 << 10, 502, "reply_too_large"},
      {"/v1/chat/completions", true, "X-Request-Id", 1 << 20, 502, "gateway_unreachable"},
  };
  for (const auto& c : cases) {
    RawServer upstream(Relay(gw_.Port(), c.Header + ": " + std::string(c.Size, 'r') + "\r\n"));
    auto proxy = Serve("http://127.0.0.1:" + std::to_string(upstream.Port()) + "/v1");
    const bool get = c.Target == "/v1/models";
    const std::string body =
        R"({"model":"devgateway/echo","messages":[{"role":"user","content":"hi"}])" +
        std::string(c.Stream ? R"(,"stream":true})" : "}");
    WireResponse r = Send(*proxy, get ? "GET" : "POST", c.Target, get ? "" : body);
    EXPECT_EQ(r.Resp.StatusCode, c.Status) << c.Target << " " << c.Size;
    if (c.Status == 200) {
      EXPECT_NE(r.Body.find("echo: hi"), std::string::npos) << r.Body.substr(0, 200);
      EXPECT_EQ(r.Resp.Header.Get(c.Header).size(), c.Size);
      continue;
    }
    ASSERT_FALSE(r.Body.empty()) << c.Target << " " << c.Size;
    auto err = ErrorOf(r);
    EXPECT_EQ(err.at(StyleFor(c.Target) == kStyleMessages ? "type" : "code").as_string(), c.Code)
        << c.Target << " " << c.Size;
    EXPECT_TRUE(err.at("message").as_string().starts_with("corvane proxy: the gateway"))
        << err.at("message").as_string();
    EXPECT_FALSE(r.Resp.Header.Has(c.Header));
  }
}

}  // namespace
}  // namespace corvane::client
