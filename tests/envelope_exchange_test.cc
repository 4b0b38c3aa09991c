#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "client/netx/net_error.h"
#include "client/reachability.h"
#include "client/sealed_post.h"
#include "net_fixtures.h"
#include "platform/io.h"
#include "security/envelope/envelope.h"
#include "security/envelope/receiver.h"

namespace corvane::envelope {
namespace {

using namespace std::chrono_literals;
using corvane::testing::RawServer;
using corvane::testing::ReadN;
using corvane::testing::ReadUntil;
using corvane::testing::SendAll;

// A minimal gateway for sealed requests built on the receiver side of the envelope: it opens
// each request and answers in the way the test asks, keeping what it received.
class SealedGateway {
 public:
  enum class Answer { kSealedBody, kSealedStream, kPlainError, kRedirect };

  struct Seen {
    std::string Method;
    std::string Target;
    std::map<std::string, std::vector<std::string>> Headers;  // names lower case
    std::string Plain;                                        // the opened body
    std::string OpenError;
  };

  explicit SealedGateway(Answer answer)
      : receiver_(Receiver::Generate().value()),
        answer_(answer),
        server_([this](int& fd) { Serve(fd); }) {}

  int Port() const { return server_.Port(); }
  int Accepted() const { return server_.Accepted(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/v1"; }
  envelope::Sealer Sealer() const { return NewSealer(receiver_.Info()).value(); }
  std::vector<Seen> AllSeen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(int fd) {
    std::string head = ReadUntil(fd, "\r\n\r\n");
    std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      return;
    }
    std::string rest = head.substr(end + 4);
    head.resize(end);
    Seen s;
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    s.Method = request_line.substr(0, request_line.find(' '));
    s.Target =
        request_line.substr(s.Method.size() + 1, request_line.rfind(' ') - s.Method.size() - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      std::string line =
          head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      pos = next == std::string::npos ? head.size() : next + 2;
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      s.Headers[name].push_back(value);
    }
    std::size_t length = std::stoul(s.Headers["content-length"].at(0));
    std::string sealed = rest + ReadN(fd, length - rest.size());

    auto opened = receiver_.OpenRequest(s.Method, s.Target, sealed);
    std::string reply;
    if (!opened) {
      s.OpenError = opened.error().Message();
      reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    } else {
      s.Plain = opened->Body;
      std::string answer_text = "{\"echo\":" + opened->Body + "}";
      switch (answer_) {
        case Answer::kSealedBody: {
          std::string body = opened->Reply.SealBody(200, "application/json", answer_text).value();
          reply =
              "HTTP/1.1 200 OK\r\nContent-Type: application/x-corvane-sealed\r\n"
              "X-Corvane-Content-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
          break;
        }
        case Answer::kSealedStream: {
          StreamSealer stream = opened->Reply.Stream(200);
          // One statement each: the events are numbered in call order.
          std::string events = stream.Event("data: one\n\n", false).value();
          events += stream.Event("data: two\n\n", false).value();
          events += stream.Event("data: [DONE]\n\n", true).value();
          reply =
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Corvane-Sealed: 1\r\n"
              "Connection: close\r\n\r\n" +
              events;
          break;
        }
        case Answer::kPlainError: {
          std::string body = R"({"error":{"message":"slow down","type":"rate_limit","code":42}})";
          reply =
              "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
              "Retry-After: 7\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
          break;
        }
        case Answer::kRedirect:
          reply =
              "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/v1/sealed/x\r\n"
              "Content-Length: 0\r\n\r\n";
          break;
      }
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
    }
    SendAll(fd, reply);
  }

  Receiver receiver_;
  Answer answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  RawServer server_;
};

std::shared_ptr<const netx::HttpClient> Direct() {
  return netx::HTTP("", [](std::string_view) { return std::string(); }).value();
}

TEST(SealedExchangeTest, SealedBodyRoundTripWithExactHeaders) {
  SealedGateway gw(SealedGateway::Answer::kSealedBody);
  auto hc = Direct();
  const std::string body = R"({"model":"m","messages":[]})";
  // Trailing slashes on the base URL make no difference to the request URL.
  auto resp = client::ExchangeSealed(gw.Sealer(), Context::Background(), *hc, gw.Base() + "///",
                                     "crv_key", "/chat/completions", body);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(resp->Header.Has("X-Corvane-Content-Type"));
  std::string plain = io::ReadAtMost(*resp->Body, 1 << 20).value();
  EXPECT_EQ(plain, "{\"echo\":" + body + "}");

  auto seen = gw.AllSeen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& s = seen[0];
  EXPECT_EQ(s.Method, "POST");
  EXPECT_EQ(s.Target, "/v1/sealed/chat/completions");
  EXPECT_EQ(s.Plain, body);
  using V = std::vector<std::string>;
  EXPECT_EQ(s.Headers.at("content-type"), V{"application/x-corvane-sealed"});
  EXPECT_EQ(s.Headers.at("accept"), V{"application/x-corvane-sealed, text/event-stream"});
  EXPECT_EQ(s.Headers.at("user-agent"), V{"corvane-sealed/1"});
  EXPECT_EQ(s.Headers.at("authorization"), V{"Bearer crv_key"});
}

TEST(SealedExchangeTest, SealedStreamOpensAsItIsRead) {
  SealedGateway gw(SealedGateway::Answer::kSealedStream);
  auto hc = Direct();
  // No API key: no Authorization header at all.
  auto resp = client::ExchangeSealed(gw.Sealer(), Context::Background(), *hc, gw.Base(), "",
                                     "/chat/completions", R"({"stream":true})");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Header.Get("Content-Type"), "text/event-stream");
  auto plain = io::ReadAtMost(*resp->Body, 1 << 20);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(*plain, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
  auto seen = gw.AllSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Headers.count("authorization"), 0u);
}

TEST(SealedExchangeTest, PlainAndRedirectAnswersAreUnsealedErrors) {
  struct Case {
    SealedGateway::Answer Answer;
    int Status;
    std::string Code;
    std::string Message;
    std::string RetryAfter;
  };
  const Case cases[] = {
      {SealedGateway::Answer::kPlainError, 429, "", "slow down", "7"},
      {SealedGateway::Answer::kRedirect, 302, "", "", ""},
  };
  auto hc = Direct();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Status);
    SealedGateway gw(c.Answer);
    auto resp = client::ExchangeSealed(gw.Sealer(), Context::Background(), *hc, gw.Base(), "k",
                                       "/responses", "{}");
    ASSERT_FALSE(resp.has_value());
    const UnsealedError* u = As<UnsealedError>(resp.error());
    ASSERT_NE(u, nullptr) << resp.error().Message();
    EXPECT_EQ(u->StatusCode, c.Status);
    EXPECT_EQ(u->Code, c.Code);
    EXPECT_EQ(u->Message, c.Message);
    EXPECT_EQ(u->RetryAfter, c.RetryAfter);
    EXPECT_EQ(gw.Accepted(), 1);  // the 302's Location was not followed
  }
}

TEST(SealedExchangeTest, BadRoutesAndBaseURLsAreRefusedBeforeSending) {
  SealedGateway gw(SealedGateway::Answer::kSealedBody);
  auto hc = Direct();
  const std::string route_error = "envelope: path must look like \"/chat/completions\" (no query)";
  const std::string base_error = "envelope: base URL must be an absolute http(s) URL";
  struct Case {
    std::string Base;
    std::string Route;
    std::string Error;
  };
  const Case cases[] = {
      {gw.Base(), "chat/completions", route_error},
      {gw.Base(), "", route_error},
      {gw.Base(), "/chat/completions?stream=1", route_error},
      {gw.Base(), "/x#y", route_error},
      {"ftp://127.0.0.1/v1", "/chat/completions", base_error},
      {"http:///v1", "/chat/completions", base_error},
      {"/v1", "/chat/completions", base_error},
      {"", "/chat/completions", base_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Base + " " + c.Route);
    auto resp =
        client::ExchangeSealed(gw.Sealer(), Context::Background(), *hc, c.Base, "k", c.Route, "{}");
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), c.Error);
  }
  EXPECT_EQ(gw.Accepted(), 0);
}

TEST(SealedExchangeTest, QueryOfTheBaseURLIsDroppedAndTransportErrorsPassThrough) {
  SealedGateway gw(SealedGateway::Answer::kSealedBody);
  auto hc = Direct();
  auto resp = client::ExchangeSealed(
      gw.Sealer(), Context::Background(), *hc,
      "HTTP://127.0.0.1:" + std::to_string(gw.Port()) + "/v1?x=1#frag", "k", "/messages", "{}");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  auto seen = gw.AllSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, "/v1/sealed/messages");
  EXPECT_TRUE(seen[0].OpenError.empty()) << seen[0].OpenError;

  int dead = corvane::testing::FreePort();
  auto failed = client::ExchangeSealed(gw.Sealer(), Context::Background(), *hc,
                                       "http://127.0.0.1:" + std::to_string(dead) + "/v1", "k",
                                       "/chat/completions", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(client::IsUnreachable(failed.error())) << failed.error().Message();
  EXPECT_NE(As<netx::RequestError>(failed.error()), nullptr);
}

}  // namespace
}  // namespace corvane::envelope
