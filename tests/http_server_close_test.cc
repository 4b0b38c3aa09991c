// How the server ends connections whose client does not play along: an answer given before
// the request body was read still reaches a client that goes on sending the body (the
// lingering close, and its bounds).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_test_util.h"
#include "platform/http/request.h"
#include "platform/http/server.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A refusal that does not read the body, or reads only part of it, is what the client sees
// even when it sends its whole body first and reads only then, as simple clients and Node's
// fetch do: closing with the body unread would reset the connection and destroy the answer.
TEST(ServerCloseTest, AnAnswerBeforeTheBodyReachesAClientThatSendsItWhole) {
  TestServer s([](ResponseWriter& w, Request& req) {
    if (req.path == "/half") {
      (void)ReadBody(req, 1 << 20);  // refused: the body is longer
    }
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(req.path == "/token" ? 401 : 413);
    w.Write("refused " + req.path);
  });
  const std::string body(8u << 20, 'b');
  for (const std::string path : {"/token", "/half", "/token", "/half"}) {
    RawConn c(s.port());
    ASSERT_TRUE(c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_TRUE(c.Send(body)) << path << ": the server reset the connection mid-body";
    const std::string& got = c.ReadToEOF(10000ms);
    EXPECT_TRUE(got.starts_with(path == "/token" ? "HTTP/1.1 401" : "HTTP/1.1 413"))
        << path << ": " << got.substr(0, 40);
    EXPECT_EQ(testing::ParseWireResponse(got).body, "refused " + path);
    EXPECT_TRUE(c.eof()) << path;
  }
}

// The wait after the answer ends as soon as the client closes its side, and is bounded in
// time, silence and bytes for a client that does not. With one connection allowed, the next
// client is served only once the lingering connection's thread is done, which shows how long
// the wait lasted.
TEST(ServerCloseTest, LingeringEndsWhenTheClientClosesAndIsBounded) {
  enum class Client { kCloses, kSilent, kTrickles, kFloods };
  struct Case {
    const char* name;
    Client client;
    ServerOptions::Linger linger;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  const Case cases[] = {
      {"closes its side", Client::kCloses, {64u << 20, 20s, 20s}, 0ms, 2000ms},
      {"stays silent", Client::kSilent, {64u << 20, 20s, 400ms}, 300ms, 3000ms},
      {"trickles forever", Client::kTrickles, {64u << 20, 800ms, 20s}, 700ms, 4000ms},
      {"floods", Client::kFloods, {2u << 20, 20s, 20s}, 0ms, 4000ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.max_connections = 1;
    o.linger = tc.linger;
    TestServer s(
        [](ResponseWriter& w, Request& req) {
          w.Header().Set("Content-Length", "2");
          w.WriteHeader(req.path == "/next" ? 200 : 401);
          w.Write("no");
        },
        o);
    RawConn first(s.port());
    ASSERT_TRUE(first.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n"));
    first.ReadUntil([](const std::string& got) { return got.ends_with("\r\n\r\nno"); });
    ASSERT_TRUE(first.received().starts_with("HTTP/1.1 401")) << first.received();
    std::atomic<bool> stop{false};
    std::thread sender;
    const Clock::time_point answered = Clock::now();
    switch (tc.client) {
      case Client::kCloses:
        first.ShutdownWrite();
        break;
      case Client::kSilent:
        break;
      case Client::kTrickles:
        sender = std::thread([&] {
          while (!stop && first.Send("t")) {
            std::this_thread::sleep_for(50ms);
          }
        });
        break;
      case Client::kFloods:
        sender = std::thread([&] {
          const std::string chunk(64 * 1024, 'f');
          while (!stop && first.Send(chunk)) {
          }
        });
        break;
    }
    RawConn next(s.port());
    ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    next.ReadContains("\r\n\r\nno", 10000ms);
    const auto waited = Since(answered);
    stop = true;
    EXPECT_TRUE(next.received().starts_with("HTTP/1.1 200")) << next.received();
    EXPECT_GE(waited, tc.at_least);
    EXPECT_LE(waited, tc.at_most);
    first.Close();  // a sender blocked on a full socket gets its error now
    if (sender.joinable()) {
      sender.join();
    }
  }
}

// Lingering is for the client's sake only: a server that stops does not wait for it.
TEST(ServerCloseTest, ShutdownEndsALingeringConnectionAtOnce) {
  ServerOptions o;
  o.linger = {64u << 20, 20s, 20s};
  TestServer s(
      [](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Length", "2");
        w.WriteHeader(401);
        w.Write("no");
      },
      o);
  RawConn c(s.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n"));
  c.ReadUntil([](const std::string& got) { return got.ends_with("\r\n\r\nno"); });
  ASSERT_TRUE(c.received().starts_with("HTTP/1.1 401")) << c.received();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && c.Send("t")) {
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.server().OpenConnections(), 1u) << "the connection lingers";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ScopeGuard release(cancel);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(s.server().Shutdown(ctx));
  EXPECT_LT(Since(start), 2000ms);
  stop = true;
  trickle.join();
}

}  // namespace
}  // namespace corvane::http
