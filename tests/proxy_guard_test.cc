// The proxy's front door in process: loopback hosts, error bodies and types, the guard's
// checks and their order, the local token and the choice of the upstream credential.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/netx/http_client.h"
#include "client/proxy.h"
#include "platform/http/recorder.h"
#include "platform/io.h"
#include "platform/logx/logger.h"
#include "security/envelope/receiver.h"
#include "temp_dir.h"

namespace corvane::client {
namespace {

const std::string kToken(64, 'a');
const std::string kOtherToken = std::string(63, 'a') + "b";

using Headers = std::vector<std::pair<std::string, std::string>>;

// A proxy whose upstream is never reached: every case here is settled before a model route.
class FrontDoor {
 public:
  explicit FrontDoor(ProxyOptions opts, std::string own_key = "crv_own") {
    auto hc = netx::HTTP("", [](std::string_view) { return std::string(); }).value();
    auto c = New("http://127.0.0.1:9/v1", own_key, dir_.Path(), hc, "").value();
    auto sealer = envelope::NewSealer(envelope::Receiver::Generate().value().Info()).value();
    opts.Log = std::make_shared<logx::Logger>(log_);
    proxy_ = NewProxy(c, sealer, std::move(opts));
  }

  // Serves one request; host defaults to the listener's own address.
  http::ResponseRecorder Serve(const std::string& method, const std::string& target,
                               const Headers& headers, std::string host = "127.0.0.1:8787") {
    http::Request req(method, target);
    req.Host = std::move(host);
    for (const auto& [k, v] : headers) {
      req.Header.Add(k, v);
    }
    http::ResponseRecorder rec;
    proxy_->ServeHTTP(rec, req);
    return rec;
  }
  http::Request Req(const Headers& headers) {
    http::Request req("POST", "/v1/messages");
    req.Host = "127.0.0.1:8787";
    for (const auto& [k, v] : headers) {
      req.Header.Add(k, v);
    }
    return req;
  }
  // The last access-log line without its duration.
  std::string LastLog() const {
    std::string s = log_.str();
    if (!s.empty() && s.back() == '\n') {
      s.pop_back();
    }
    return std::regex_replace(s.substr(s.rfind('\n') + 1), std::regex(" ms=[0-9]+"), "");
  }
  Proxy& ProxyUnderTest() { return *proxy_; }

 private:
  TempDir dir_;
  io::StringWriter log_;
  std::shared_ptr<Proxy> proxy_;
};

ProxyOptions Guarded() {
  ProxyOptions o;
  o.LocalToken = kToken;
  o.Port = "8787";
  return o;
}

TEST(ProxyErrors, BodiesAreExactAndHTMLSafe) {
  EXPECT_EQ(ErrorBody(kStyleOpenAI, 404, "route_not_found", "a <b> & c"),
            R"({"error":{"code":"route_not_found","message":"a \u003cb\u003e \u0026 c",)"
            R"("param":null,"type":"invalid_request_error"}})");
  EXPECT_EQ(ErrorBody(kStyleMessages, 404, "route_not_found", "gone"),
            R"({"error":{"message":"gone","type":"not_found_error"},"type":"error"})");
}

TEST(ProxyErrors, TypesPerStatus) {
  struct Case {
    int Status;
    std::string OpenAI;
    std::string Messages;
  };
  const Case cases[] = {
      {400, "invalid_request_error", "invalid_request_error"},
      {401, "authentication_error", "authentication_error"},
      {403, "permission_error", "permission_error"},
      {404, "invalid_request_error", "not_found_error"},
      {405, "invalid_request_error", "invalid_request_error"},
      {413, "invalid_request_error", "request_too_large"},
      {429, "rate_limit_error", "rate_limit_error"},
      {529, "api_error", "overloaded_error"},
      {500, "api_error", "api_error"},
      {502, "api_error", "api_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenAIType(c.Status), c.OpenAI) << c.Status;
    EXPECT_EQ(AnthropicType(c.Status), c.Messages) << c.Status;
  }
  EXPECT_EQ(StyleFor("/v1/messages"), kStyleMessages);
  EXPECT_EQ(StyleFor("/v1/messages/count_tokens"), kStyleMessages);
  EXPECT_EQ(StyleFor("/v1/messagesx"), kStyleOpenAI);
  EXPECT_EQ(StyleFor("/v1/chat/completions"), kStyleOpenAI);
}

// Every guard outcome: what the tool sees (status, code or Messages type) and what the access
// log records (route and error code).
TEST(ProxyGuard, ChecksInOrder) {
  const std::string bearer = "Bearer " + kToken;
  struct Case {
    std::string Name;
    std::string Method;
    std::string Target;
    client::Headers Headers;
    std::string Host = "127.0.0.1:8787";
    bool Absolute = false;
    int Status;
    std::string Code;  // OpenAI code, or the Messages error type
    std::string Log;   // route and error code as logged
  };
  const std::vector<Case> cases = {
      {"connect without token",
       "CONNECT",
       "example.com:443",
       {},
       "example.com:443",
       false,
       400,
       "proxy_request",
       "route=\"CONNECT (unmatched)\" status=400 error_code=proxy_request"},
      {"absolute form",
       "GET",
       "/v1/models",
       {{"Authorization", bearer}},
       "127.0.0.1:8787",
       true,
       400,
       "proxy_request",
       "route=\"GET /v1/models\" status=400 error_code=proxy_request"},
      {"web page without token",
       "POST",
       "/v1/chat/completions",
       {{"Origin", ""}},
       "127.0.0.1:8787",
       false,
       403,
       "browser_request",
       "route=\"POST /v1/chat/completions\" status=403 error_code=browser_request"},
      {"preflight with token",
       "OPTIONS",
       "/v1/chat/completions",
       {{"Origin", "https://a.example"}, {"Authorization", bearer}},
       "127.0.0.1:8787",
       false,
       403,
       "browser_request",
       "route=\"OPTIONS (unmatched)\" status=403 error_code=browser_request"},
      {"sec-fetch-site same-origin",
       "GET",
       "/healthz",
       {{"Sec-Fetch-Site", "same-origin"}, {"Authorization", bearer}},
       "127.0.0.1:8787",
       false,
       403,
       "browser_request",
       "error_code=browser_request"},
      {"sec-fetch-site None",
       "GET",
       "/healthz",
       {{"Sec-Fetch-Site", "None"}, {"Authorization", bearer}},
       "127.0.0.1:8787",
       false,
       403,
       "browser_request",
       "error_code=browser_request"},
      {"subdomain of localhost",
       "GET",
       "/healthz",
       {{"Authorization", bearer}},
       "app.localhost:8787",
       false,
       403,
       "host_not_allowed",
       "error_code=host_not_allowed"},
      {"LAN address",
       "GET",
       "/healthz",
       {{"Authorization", bearer}},
       "192.168.1.5:8787",
       false,
       403,
       "host_not_allowed",
       "error_code=host_not_allowed"},
      {"no port",
       "GET",
       "/healthz",
       {{"Authorization", bearer}},
       "localhost",
       false,
       403,
       "host_not_allowed",
       "error_code=host_not_allowed"},
      {"port with leading zero",
       "GET",
       "/healthz",
       {{"Authorization", bearer}},
       "localhost:08787",
       false,
       403,
       "host_not_allowed",
       "error_code=host_not_allowed"},
      {"token missing",
       "POST",
       "/v1/messages",
       {},
       "127.0.0.1:8787",
       false,
       401,
       "authentication_error",
       "route=\"POST /v1/messages\" status=401 error_code=local_token_missing"},
      {"scheme word alone",
       "GET",
       "/healthz",
       {{"Authorization", "Bearer"}},
       "127.0.0.1:8787",
       false,
       401,
       "invalid_api_key",
       "error_code=local_token_invalid"},
      {"wrong token",
       "GET",
       "/healthz",
       {{"X-Api-Key", kOtherToken}},
       "127.0.0.1:8787",
       false,
       401,
       "invalid_api_key",
       "error_code=local_token_invalid"},
      {"GET of a POST route without token",
       "GET",
       "/v1/chat/completions",
       {},
       "127.0.0.1:8787",
       false,
       401,
       "invalid_api_key",
       "error_code=local_token_missing"},
      {"GET of a POST route with token",
       "GET",
       "/v1/chat/completions",
       {{"Authorization", bearer}},
       "127.0.0.1:8787",
       false,
       405,
       "method_not_allowed",
       "route=\"GET (unmatched)\" status=405"},
      {"WebSocket upgrade of responses",
       "GET",
       "/v1/responses",
       {{"Authorization", bearer}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       "127.0.0.1:8787",
       false,
       426,
       "upgrade_required",
       "route=\"GET (unmatched)\" status=426"},
      {"WebSocket upgrade of messages",
       "GET",
       "/v1/messages",
       {{"X-Api-Key", kToken}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       "127.0.0.1:8787",
       false,
       426,
       "api_error",
       "route=\"GET (unmatched)\" status=426"},
      {"upgrade without the token",
       "GET",
       "/v1/responses",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       "127.0.0.1:8787",
       false,
       401,
       "invalid_api_key",
       "error_code=local_token_missing"},
      {"upgrade of an unknown path",
       "GET",
       "/v1/realtime",
       {{"X-Api-Key", kToken}, {"Upgrade", "websocket"}},
       "127.0.0.1:8787",
       false,
       404,
       "route_not_found",
       "route=\"GET (unmatched)\" status=404"},
      {"DELETE of messages",
       "DELETE",
       "/v1/messages",
       {{"X-Api-Key", kToken}},
       "127.0.0.1:8787",
       false,
       405,
       "invalid_request_error",
       "route=\"DELETE (unmatched)\" status=405"},
      {"POST of a model",
       "POST",
       "/v1/models/abc",
       {{"X-Api-Key", kToken}},
       "127.0.0.1:8787",
       false,
       404,
       "route_not_found",
       "route=\"POST (unmatched)\" status=404"},
      {"unknown under messages",
       "GET",
       "/v1/messages/nope",
       {{"X-Api-Key", kToken}},
       "127.0.0.1:8787",
       false,
       404,
       "not_found_error",
       "route=\"GET (unmatched)\" status=404"},
      {"GET of hello",
       "GET",
       "/api/hello",
       {{"X-Api-Key", kToken}},
       "127.0.0.1:8787",
       false,
       404,
       "route_not_found",
       "route=\"GET (unmatched)\" status=404"},
      {"other method",
       "PROPFIND",
       "/x",
       {{"X-Api-Key", kToken}},
       "127.0.0.1:8787",
       false,
       404,
       "route_not_found",
       "route=\"OTHER (unmatched)\" status=404"},
      {"healthz via LOCALHOST.",
       "GET",
       "/healthz",
       {{"Authorization", bearer}},
       "LOCALHOST.:8787",
       false,
       200,
       "",
       "route=\"GET /healthz\" status=200"},
      {"healthz via [::1]",
       "HEAD",
       "/healthz",
       {{"Authorization", bearer}},
       "[::1]:8787",
       false,
       200,
       "",
       "route=\"GET /healthz\" status=200"},
      {"hello via 127.3.4.5",
       "HEAD",
       "/api/hello",
       {{"X-Api-Key", kToken}},
       "127.3.4.5:8787",
       false,
       204,
       "",
       "route=\"HEAD /api/hello\" status=204"},
      {"sec-fetch-site none",
       "GET",
       "/healthz",
       {{"Sec-Fetch-Site", "none"}, {"Authorization", bearer}},
       "127.0.0.1:8787",
       false,
       200,
       "",
       "status=200"},
  };
  FrontDoor fd(Guarded());
  for (const auto& c : cases) {
    http::Request req(c.Method, c.Target);
    req.Host = c.Host;
    req.AbsoluteForm = c.Absolute;
    for (const auto& [k, v] : c.Headers) {
      req.Header.Add(k, v);
    }
    http::ResponseRecorder rec;
    fd.ProxyUnderTest().ServeHTTP(rec, req);
    EXPECT_EQ(rec.Status(), c.Status) << c.Name;
    if (!c.Code.empty()) {
      EXPECT_NE(rec.Body().find("\"" + c.Code + "\""), std::string::npos)
          << c.Name << ": " << rec.Body();
      EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json") << c.Name;
      EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-store") << c.Name;
      EXPECT_NE(rec.Body().find("corvane proxy: "), std::string::npos) << c.Name;
    }
    EXPECT_NE(fd.LastLog().find(c.Log), std::string::npos) << c.Name << ": " << fd.LastLog();
    if (c.Status != 401 && c.Status != 403 && c.Status != 400) {
      EXPECT_EQ(fd.LastLog().find("error_code"), std::string::npos) << c.Name;
    }
  }
}

TEST(ProxyGuard, RepliesInTheRouteStyle) {
  FrontDoor fd(Guarded());
  auto messages = fd.Serve("DELETE", "/v1/messages", {{"X-Api-Key", kToken}});
  EXPECT_EQ(messages.Body(), R"({"error":{"message":"corvane proxy: DELETE is not allowed here",)"
                             R"("type":"invalid_request_error"},"type":"error"})");
  EXPECT_FALSE(messages.SentHeader().Has("Allow"));
  auto openai = fd.Serve("GET", "/nowhere", {{"X-Api-Key", kToken}});
  EXPECT_EQ(openai.Body(),
            R"({"error":{"code":"route_not_found","message":"corvane proxy: unknown route; it )"
            R"(serves POST /v1/chat/completions, POST /v1/responses, POST /v1/messages, POST )"
            R"(/v1/messages/count_tokens, GET /v1/models, GET /v1/models/{id} and GET /healthz",)"
            R"("param":null,"type":"invalid_request_error"}})");
  auto health = fd.Serve("GET", "/healthz", {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(health.Body(), "{\"status\":\"ok\",\"mode\":\"sealed\"}\n");
  EXPECT_EQ(health.SentHeader().Get("Cache-Control"), "no-store");
}

TEST(ProxyGuard, OpenWithoutTokenAndPort) {
  ProxyOptions o;  // no token, no port: only the forward-proxy, browser and Host checks
  FrontDoor fd(o);
  EXPECT_EQ(fd.Serve("GET", "/healthz", {}, "localhost").Status(), 200);
  EXPECT_EQ(fd.Serve("GET", "/healthz", {}, "evil.example:80").Status(), 403);
  o.AllowRemote = true;
  FrontDoor remote(o);
  EXPECT_EQ(remote.Serve("GET", "/healthz", {}, "evil.example:80").Status(), 200);
}

TEST(ProxyToken, LocalAuthorized) {
  struct Case {
    std::string Name;
    client::Headers Headers;
    bool OK;
  };
  const std::vector<Case> cases = {
      {"bearer", {{"Authorization", "Bearer " + kToken}}, true},
      {"bearer, several spaces", {{"Authorization", "Bearer    " + kToken}}, true},
      {"bearer, tab", {{"Authorization", "Bearer\t" + kToken}}, true},
      {"lower-case scheme", {{"Authorization", "bearer " + kToken}}, true},
      {"x-api-key", {{"X-Api-Key", kToken}}, true},
      {"both agree", {{"Authorization", "Bearer " + kToken}, {"X-Api-Key", kToken}}, true},
      {"basic plus key", {{"Authorization", "Basic dXNlcjpwYXNz"}, {"X-Api-Key", kToken}}, true},
      {"both differ", {{"Authorization", "Bearer " + kToken}, {"X-Api-Key", kOtherToken}}, false},
      {"scheme only", {{"Authorization", "Bearer"}}, false},
      {"three fields", {{"Authorization", "Bearer " + kToken + " x"}}, false},
      {"token without scheme", {{"Authorization", kToken}}, false},
      {"prefix of token", {{"X-Api-Key", kToken.substr(0, 63)}}, false},
      {"last byte differs", {{"X-Api-Key", kOtherToken}}, false},
      {"empty key", {{"X-Api-Key", ""}}, false},
      {"two authorization", {{"Authorization", "Bearer " + kToken}, {"Authorization", "x"}}, false},
      {"two keys", {{"X-Api-Key", kToken}, {"X-Api-Key", kToken}}, false},
      {"nothing", {}, false},
  };
  FrontDoor fd(Guarded());
  for (const auto& c : cases) {
    EXPECT_EQ(fd.ProxyUnderTest().LocalAuthorized(fd.Req(c.Headers)), c.OK) << c.Name;
  }
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

TEST(ProxyCredentials, OneCredentialGoesUpstream) {
  struct Case {
    std::string Name;
    client::Headers Headers;
    ReplyStyle S;
    std::string Header;  // "" when refused
    std::string Value;   // or the error text
  };
  const std::string no_key =
      "no corvane API key: set the SDK's API key to your crv_ key, or start the proxy with "
      "CORVANE_API_KEY";
  const std::vector<Case> with_own_key = {
      {"local token only, OpenAI",
       {{"Authorization", "Bearer " + kToken}},
       kStyleOpenAI,
       "Authorization",
       "Bearer crv_own"},
      {"local token only, Messages",
       {{"X-Api-Key", kToken}},
       kStyleMessages,
       "X-Api-Key",
       "crv_own"},
      {"service key as bearer",
       {{"Authorization", " bearer  crv_mine "}},
       kStyleMessages,
       "Authorization",
       "Bearer crv_mine"},
      {"service key as x-api-key",
       {{"X-Api-Key", " crv_mine "}},
       kStyleOpenAI,
       "X-Api-Key",
       "crv_mine"},
      {"same key twice",
       {{"Authorization", "Bearer crv_a"}, {"X-Api-Key", "crv_a"}},
       kStyleOpenAI,
       "Authorization",
       "Bearer crv_a"},
      {"different keys",
       {{"Authorization", "Bearer crv_a"}, {"X-Api-Key", "crv_b"}},
       kStyleOpenAI,
       "",
       "Authorization and x-api-key carry different keys"},
      {"prefix alone counts", {{"X-Api-Key", "crv_"}}, kStyleOpenAI, "X-Api-Key", "crv_"},
      {"other prefix", {{"X-Api-Key", "CRV_x"}}, kStyleOpenAI, "Authorization", "Bearer crv_own"},
  };
  ProxyOptions o;
  FrontDoor fd(o);
  for (const auto& c : with_own_key) {
    auto got = fd.ProxyUnderTest().Credentials(fd.Req(c.Headers), c.S);
    if (c.Header.empty()) {
      ASSERT_FALSE(got.has_value()) << c.Name;
      EXPECT_EQ(got.error().Message(), c.Value) << c.Name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.Name;
      EXPECT_EQ(got->first, c.Header) << c.Name;
      EXPECT_EQ(got->second, c.Value) << c.Name;
    }
  }

  FrontDoor keyless(o, "");
  auto none = keyless.ProxyUnderTest().Credentials(keyless.Req({{"X-Api-Key", kToken}}), kStyleOpenAI);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), no_key);

  o.AllowRemote = true;
  FrontDoor remote(o);
  auto refused = remote.ProxyUnderTest().Credentials(remote.Req({}), kStyleMessages);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "send your corvane API key (crv_...) as the SDK's API key");
  auto own = remote.ProxyUnderTest().Credentials(remote.Req({{"X-Api-Key", "crv_theirs"}}), kStyleOpenAI);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->second, "crv_theirs");
}

}  // namespace
}  // namespace corvane::client
