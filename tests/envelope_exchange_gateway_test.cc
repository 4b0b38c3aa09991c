// The sealed exchange against the stand-in gateway, through the real transport.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "client/netx/http_client.h"
#include "client/sealed_post.h"
#include "http_test_util.h"
#include "platform/io.h"
#include "security/envelope/envelope.h"

namespace corvane::envelope {
namespace {

namespace json = boost::json;
using corvane::testing::DevGateway;

class GatewayExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = ::testing::TempDir() + "exchange_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(log_path_.c_str());
    gw_ = std::make_unique<DevGateway>(std::vector<std::string>{"--log", log_path_});
    ASSERT_GT(gw_->Port(), 0) << "corvane-devgateway did not start";
    hc_ = netx::HTTP("", [](std::string_view) { return std::string(); }).value();

    auto key = Send("GET", "/sealed/key", "");
    ASSERT_EQ(key.first, 200);
    auto info = ParseKeyInfo(key.second);
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    auto sealer = NewSealer(*info);
    ASSERT_TRUE(sealer.has_value()) << sealer.error().Message();
    sealer_ = std::make_unique<Sealer>(*sealer);
  }
  void TearDown() override {
    gw_.reset();
    std::remove(log_path_.c_str());
  }

  // A plain request to the gateway through the same transport.
  std::pair<int, std::string> Send(const std::string& method, const std::string& path,
                                   const std::string& body, bool under_v1 = true) {
    netx::OutgoingRequest req;
    req.Method = method;
    req.URL =
        (under_v1 ? gw_->BaseURL() : "http://127.0.0.1:" + std::to_string(gw_->Port())) + path;
    req.Body = body;
    auto resp = hc_->Do(Context::Background(), req);
    if (!resp) {
      ADD_FAILURE() << resp.error().Message();
      return {0, ""};
    }
    return {resp->StatusCode, io::ReadAtMost(*resp->Body, 1 << 20).value_or("")};
  }

  // Queues one fault switch for the next request.
  void Fault(const std::string& sw) {
    ASSERT_EQ(Send("POST", "/_dev/faults", sw, false).first / 100, 2);
  }

  Result<http::Response> Sealed(const std::string& key, const std::string& body,
                                const std::string& route = "/chat/completions") {
    return client::ExchangeSealed(*sealer_, Context::Background(), *hc_, gw_->BaseURL(), key,
                                  route, body);
  }

  std::vector<json::object> LogLines() {
    std::ifstream in(log_path_);
    std::vector<json::object> out;
    for (std::string line; std::getline(in, line);) {
      out.push_back(json::parse(line).as_object());
    }
    return out;
  }

  static std::string Ask(bool stream) {
    return std::string(
               R"({"model":"devgateway/echo","messages":[{"role":"user","content":"sealed hello"}])") +
           (stream ? R"(,"stream":true})" : "}");
  }

  std::string log_path_;
  std::unique_ptr<DevGateway> gw_;
  std::shared_ptr<const netx::HttpClient> hc_;
  std::unique_ptr<Sealer> sealer_;
};

TEST_F(GatewayExchangeTest, SealedRoundTripsWholeAndStreamed) {
  auto whole = Sealed("crv_test", Ask(false));
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->StatusCode, 200);
  EXPECT_EQ(whole->Header.Get("Content-Type").substr(0, 16), "application/json");
  std::string body = io::ReadAtMost(*whole->Body, 1 << 20).value();
  EXPECT_EQ(json::parse(body).at("choices").at(0).at("message").at("content").as_string(),
            "echo: sealed hello");

  auto stream = Sealed("crv_test", Ask(true));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ(stream->Header.Get("Content-Type"), "text/event-stream");
  auto text = io::ReadAtMost(*stream->Body, 1 << 20);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_NE(text->find("data: [DONE]"), std::string::npos) << *text;

  auto lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  const json::object& sealed = lines[1];
  EXPECT_EQ(sealed.at("path").as_string(), "/v1/sealed/chat/completions");
  EXPECT_EQ(sealed.at("sealed_body").as_string(), Ask(false));
}

TEST_F(GatewayExchangeTest, PlainAnswersBecomeUnsealedErrors) {
  struct Case {
    std::string Fault;
    int Status;
    std::string Code;
  };
  const Case cases[] = {
      {"429", 429, ""},
      {"unknown-kid", 400, "sealed_unknown_kid"},
      {"redirect;status=302;location=http://127.0.0.1:1/v1/sealed/chat/completions", 302, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fault);
    Fault(c.Fault);
    auto resp = Sealed("crv_test", Ask(false));
    ASSERT_FALSE(resp.has_value());
    const UnsealedError* u = As<UnsealedError>(resp.error());
    ASSERT_NE(u, nullptr) << resp.error().Message();
    EXPECT_EQ(u->StatusCode, c.Status);
    if (!c.Code.empty()) {
      EXPECT_EQ(u->Code, c.Code);
    }
  }
}

TEST_F(GatewayExchangeTest, EmptyKeySendsNoAuthorization) {
  auto resp = Sealed("", Ask(false));
  ASSERT_FALSE(resp.has_value());
  const UnsealedError* u = As<UnsealedError>(resp.error());
  ASSERT_NE(u, nullptr) << resp.error().Message();
  EXPECT_EQ(u->StatusCode, 401);
  auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  const json::object& last = lines.back();
  std::string headers = json::serialize(last.at("headers"));
  EXPECT_EQ(headers.find("uthorization"), std::string::npos) << headers;
  EXPECT_NE(headers.find("corvane-sealed/1"), std::string::npos) << headers;
}

}  // namespace
}  // namespace corvane::envelope
