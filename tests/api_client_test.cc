// The API client core: error texts, request headers and JSON fetching.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "client/api_error.h"
#include "client/base_url.h"
#include "client/client.h"
#include "http_test_util.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "temp_dir.h"

namespace corvane::client {
namespace {

netx::EnvLookup NoEnv() {
  return [](std::string_view) { return std::string(); };
}

TEST(APIErrorTest, TextsFromBodies) {
  struct Case {
    int Status;
    std::string Body;
    std::string Want;
  };
  const Case cases[] = {
      {401, R"({"error":{"message":"m","type":"t","code":"c"}})", "HTTP 401 c: m"},
      {429, R"({"error":{"message":"m","type":"t","code":42}})", "HTTP 429 t: m"},
      {500, R"({"error":{"message":"m","code":null}})", "HTTP 500: m"},
      {400, R"({"error":"bare text"})", "HTTP 400: bare text"},
      {502, R"({"detail":"x"})", R"(HTTP 502: {"detail":"x"})"},
      {503, "  upstream down \n", "HTTP 503: upstream down"},
      {502, "<html><body>Bad gateway</body></html>", "HTTP 502"},
      {500, "", "HTTP 500"},
      // An "error" member of no usable shape leaves only the status.
      {500, R"({"error":{"message":7}})", "HTTP 500"},
      {500, R"({"error":[1]})", "HTTP 500"},
      {302, "", "HTTP 302"},
      {0, R"({"error":{"message":"m","type":"t"}})", "error in the stream t: m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseAPIError(c.Status, c.Body).Error(), c.Want) << c.Body;
  }
}

TEST(APIErrorTest, UnsealedNoteAndLongText) {
  APIError e = ParseAPIError(400, R"({"error":{"message":"gone","code":"sealed_unknown_kid"}})");
  e.Unsealed = true;
  EXPECT_EQ(e.Error(), "HTTP 400 sealed_unknown_kid: gone (reply was not sealed: unauthenticated)");
  EXPECT_EQ(e.Code, "sealed_unknown_kid");

  const std::string long_text(1000, 'x');
  EXPECT_EQ(ParseAPIError(500, long_text).Message, std::string(kMaxErrorText, 'x'));

  // Reachable through wrapping as a typed detail.
  Error wrapped = Error::Wrap("models: x", APIErrorOf(401, "{}"));
  ASSERT_NE(As<APIError>(wrapped), nullptr);
  EXPECT_EQ(As<APIError>(wrapped)->StatusCode, 401);
}

TEST(APIErrorTest, ValidErrorCode) {
  for (std::string_view good : {"sealed_unknown_kid", "a", "rate_limit_2"}) {
    EXPECT_TRUE(ValidErrorCode(good)) << good;
  }
  const std::string too_long(65, 'a');
  for (const std::string& bad :
       std::vector<std::string>{"", "Upper", "with space", "dash-ed", "\x1b[0m", too_long}) {
    EXPECT_FALSE(ValidErrorCode(bad)) << bad;
  }
  EXPECT_TRUE(ValidErrorCode(std::string(64, 'a')));
}

TEST(ClientTest, NewNormalisesAndTrims) {
  TempDir dir;
  auto c = New("HTTP://LOCALHOST:8080/v1/", "  crv_k \n", dir.Path(), nullptr, "", NoEnv(), "");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->BaseURL(), "http://localhost:8080/v1");
  EXPECT_EQ((*c)->APIKey(), "crv_k");
  EXPECT_TRUE((*c)->HasKey());
  // Windows joins with its own separator; the file is the same.
  EXPECT_EQ(std::filesystem::path((*c)->Pins().Path()).generic_string(), dir / "known_keys.json");
  EXPECT_FALSE((*c)->CleartextTransport());
  EXPECT_FALSE((*c)->IsPlaceholder());

  auto refused = New("https://x.example/api", "", dir.Path(), nullptr, "", NoEnv(), "");
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(As<BaseURLError>(refused.error()), nullptr);

  auto placeholder = New("", "", dir.Path(), nullptr, "", NoEnv(), "");
  ASSERT_TRUE(placeholder.has_value());
  EXPECT_TRUE((*placeholder)->IsPlaceholder());
  EXPECT_FALSE((*placeholder)->HasKey());

  auto plain = New("http://gateway.example/v1", "", dir.Path(), nullptr, "", NoEnv(), "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE((*plain)->CleartextTransport());
}

TEST(ClientTest, RequestHeaders) {
  TempDir dir;
  auto keyed = New("https://gw.example/v1", " crv_k\n", dir.Path(), nullptr, "", NoEnv(), "");
  auto keyless = New("https://gw.example/v1", "   ", dir.Path(), nullptr, "", NoEnv(), "");
  ASSERT_TRUE(keyed && keyless);

  netx::OutgoingRequest get = (*keyed)->NewRequest("GET", "/models", std::nullopt);
  EXPECT_EQ(get.URL, "https://gw.example/v1/models");
  EXPECT_EQ(get.Header.Get("User-Agent"), "corvane-client");
  EXPECT_EQ(get.Header.Get("Authorization"), "Bearer crv_k");
  EXPECT_EQ(get.Header.Get("Content-Type"), "");
  EXPECT_EQ(get.Header.Get("Accept"), "");

  netx::OutgoingRequest post = (*keyless)->NewRequest("POST", "/chat/completions", "{}");
  EXPECT_EQ(post.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(post.Body, "{}");
  EXPECT_FALSE(post.Header.Has("Authorization"));
}

// A server that answers every request with a fixed status and body and records the request.
class FixedServer {
 public:
  FixedServer(int status, std::string body)
      : server_([this, status, body](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lock(mu_);
            accept_ = r.Header.Get("Accept");
            auth_ = r.Header.Get("Authorization");
          }
          w.Header().Set("Location", "/elsewhere");
          w.WriteHeader(status);
          (void)w.Write(body);
        }) {}
  std::string Base() const { return server_.URL("/v1"); }
  std::string Accept() {
    std::lock_guard lock(mu_);
    return accept_;
  }
  std::string Auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }

 private:
  std::mutex mu_;
  std::string accept_;
  std::string auth_;
  testing::TestServer server_;
};

TEST(ClientTest, GetJSON) {
  TempDir dir;
  {
    FixedServer s(200, R"({"data":[]})");
    auto c = New(s.Base(), "crv_k", dir.Path(), nullptr, "", NoEnv(), "");
    ASSERT_TRUE(c.has_value());
    auto body = (*c)->GetJSON(Context::Background(), "/models");
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(*body, R"({"data":[]})");
    EXPECT_EQ(s.Accept(), "application/json");
    EXPECT_EQ(s.Auth(), "Bearer crv_k");
  }
  {
    // A redirect is not followed: it is a failure carrying its status.
    FixedServer s(302, "");
    auto c = New(s.Base(), "", dir.Path(), nullptr, "", NoEnv(), "");
    auto body = (*c)->GetJSON(Context::Background(), "/models");
    ASSERT_FALSE(body.has_value());
    ASSERT_NE(As<APIError>(body.error()), nullptr);
    EXPECT_EQ(body.error().Message(), "HTTP 302");
    EXPECT_EQ(s.Auth(), "");
  }
  {
    // A body of exactly 32 MiB is read whole; one byte more is refused, not cut.
    FixedServer s(200, std::string(kMaxJSONReply, 'a'));
    auto c = New(s.Base(), "", dir.Path(), nullptr, "", NoEnv(), "");
    auto body = (*c)->GetJSON(Context::Background(), "/models");
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(body->size(), kMaxJSONReply);
    FixedServer over(200, std::string(kMaxJSONReply + 1, 'a'));
    auto c2 = New(over.Base(), "", dir.Path(), nullptr, "", NoEnv(), "");
    auto cut = (*c2)->GetJSON(Context::Background(), "/models");
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(Is(cut.error(), ErrReplyTooLarge)) << cut.error().Message();
  }
  {
    // An error status keeps its meaning whatever the size of its body.
    FixedServer s(503, std::string(kMaxJSONReply + 1000, 'a'));
    auto c = New(s.Base(), "", dir.Path(), nullptr, "", NoEnv(), "");
    auto body = (*c)->GetJSON(Context::Background(), "/models");
    ASSERT_FALSE(body.has_value());
    ASSERT_NE(As<APIError>(body.error()), nullptr) << body.error().Message();
    EXPECT_EQ(As<APIError>(body.error())->StatusCode, 503);
  }
}

TEST(ClientTest, DefaultTimeout) {
  auto [ctx, release] = WithDefaultTimeout(Context::Background());
  ScopeGuard guard(release);
  ASSERT_TRUE(ctx.Deadline().has_value());
  const auto left = *ctx.Deadline() - Clock::now();
  EXPECT_GT(left, std::chrono::seconds(59));
  EXPECT_LE(left, std::chrono::seconds(60));
  release();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace corvane::client
