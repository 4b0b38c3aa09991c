#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "security/envelope/base64url.h"
#include "security/envelope/envelope.h"
#include "security/envelope/receiver.h"

namespace corvane::envelope {
namespace {

constexpr std::string_view kChatPath = "/v1/sealed/chat/completions";

// Hands out data in the pieces given by cut positions (or one byte at a time), then fails
// with err (end of input by default).
class PieceReader : public io::ReadCloser {
 public:
  PieceReader(std::string data, std::vector<std::size_t> cuts, Error err = io::ErrEOF)
      : data_(std::move(data)), cuts_(std::move(cuts)), err_(std::move(err)) {}
  io::ReadResult Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) {
      return {0, err_};
    }
    std::size_t end = data_.size();
    for (std::size_t c : cuts_) {
      if (c > pos_) {
        end = std::min(end, c);
        break;
      }
    }
    std::size_t n = std::min(buf.size(), end - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  void Close() override { Closed = true; }
  bool Closed = false;

 private:
  std::string data_;
  std::vector<std::size_t> cuts_;
  Error err_;
  std::size_t pos_ = 0;
};

// Everything a body yields, and the error that ended it.
std::pair<std::string, Error> Drain(io::Reader& r, std::size_t buf_size = 1000) {
  std::string out;
  std::string buf(buf_size, '\0');
  for (;;) {
    io::ReadResult res = r.Read(buf);
    out.append(buf.data(), res.N);
    if (res.Err) {
      return {out, res.Err};
    }
  }
}

http::Response MakeResponse(int status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::vector<std::size_t> cuts = {}, Error end = io::ErrEOF) {
  http::Response r;
  r.StatusCode = status;
  for (auto& [k, v] : headers) {
    r.Header.Add(k, v);
  }
  r.Body = std::make_unique<PieceReader>(std::move(body), std::move(cuts), std::move(end));
  return r;
}

// One sealed exchange: the client's Opener and the gateway's sealer of the reply.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Receiver::Generate();
    ASSERT_TRUE(r);
    receiver_.emplace(std::move(*r));
    auto c = NewSealer(receiver_->Info());
    ASSERT_TRUE(c);
    auto sealed = c->Seal("POST", kChatPath, "{}");
    ASSERT_TRUE(sealed);
    opener_.emplace(std::move(sealed->Opener));
    auto opened = receiver_->OpenRequest("POST", kChatPath, sealed->Body);
    ASSERT_TRUE(opened);
    reply_.emplace(std::move(opened->Reply));
  }
  std::optional<Receiver> receiver_;
  std::optional<Opener> opener_;
  std::optional<ReplySealer> reply_;
};

// ---- Sealed event streams

// Builds a sealed event stream event by event, then damages it.
class SealedStream {
 public:
  SealedStream(ReplySealer& sealer, int status = 200) : sealer_(sealer), aad_(StreamAAD(status)) {}

  // The next event in order, carrying chunk.
  SealedStream& Seal(std::string_view chunk) { return SealAs(next_, 0, chunk); }
  SealedStream& SealLast(std::string_view chunk) { return SealAs(next_, 1, chunk); }
  // An event with any number and end flag.
  SealedStream& SealAs(std::uint64_t n, unsigned char flag, std::string_view chunk,
                       std::size_t padded_size = 0) {
    std::string nonce = ChunkNonce(n, false);
    nonce[11] = static_cast<char>(flag);
    auto ev = sealer_.SealRaw(nonce, aad_,
                              Pad(chunk, padded_size ? padded_size : ChunkSize(chunk.size())));
    EXPECT_TRUE(ev);
    events_.push_back("data: " + Base64URLEncode(*ev) + "\n\n");
    next_ = n + 1;
    return *this;
  }
  // The next event, padded to twice the size the rule gives.
  SealedStream& PadWrongly(std::string_view chunk) {
    return SealAs(next_, 0, chunk, 2 * ChunkSize(chunk.size()));
  }
  // Flips one bit of byte pos of event i's decoded bytes.
  SealedStream& FlipByte(std::size_t i, std::size_t pos) {
    std::string& e = events_.at(i);
    auto raw = Base64URLDecode(e.substr(6, e.size() - 8));
    (*raw)[pos] ^= 0x01;
    e = "data: " + Base64URLEncode(*raw) + "\n\n";
    return *this;
  }
  SealedStream& Drop(std::size_t i) {
    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
    return *this;
  }
  SealedStream& Swap(std::size_t i, std::size_t j) {
    std::swap(events_.at(i), events_.at(j));
    return *this;
  }
  SealedStream& Repeat(std::size_t i) {
    events_.push_back(events_.at(i));
    return *this;
  }
  // Any text between events (comments, other fields, broken lines).
  SealedStream& Raw(std::string text) {
    events_.push_back(std::move(text));
    return *this;
  }
  // Drops the last n bytes of the whole text.
  SealedStream& Cut(std::size_t n) {
    cut_ += n;
    return *this;
  }
  std::string Text() const {
    std::string all;
    for (const auto& e : events_) {
      all += e;
    }
    return all.substr(0, all.size() - std::min(cut_, all.size()));
  }

 private:
  ReplySealer& sealer_;
  std::string aad_;
  std::vector<std::string> events_;
  std::uint64_t next_ = 0;
  std::size_t cut_ = 0;
};

http::Response StreamResponse(std::string text, int status = 200,
                              std::vector<std::size_t> cuts = {}, Error end = io::ErrEOF) {
  return MakeResponse(status, std::move(text),
                      {{"Content-Type", "text/event-stream; charset=utf-8"},
                       {"X-Corvane-Sealed", "1"},
                       {"Content-Length", "999"},
                       {"X-Corvane-Content-Type", "text/plain"},
                       {"Cache-Control", "no-cache"}},
                      std::move(cuts), std::move(end));
}

using StreamVerb = std::function<void(SealedStream&)>;

TEST_F(Exchange, StreamFailuresDeliverWhatCameBeforeThemAndStick) {
  struct Case {
    const char* Name;
    StreamVerb Build;
    std::string Delivered;
    Error Want;  // io::ErrEOF for a clean end
  };
  const std::string big(65'535, 'x');
  const Case cases[] = {
      {"valid, with an empty chunk",
       [](SealedStream& s) { s.Seal("a").Seal("").Seal("b").SealLast("c"); }, "abc", io::ErrEOF},
      {"only the last event", [](SealedStream& s) { s.SealLast("all"); }, "all", io::ErrEOF},
      {"flipped ciphertext byte",
       [](SealedStream& s) { s.Seal("a").Seal("b").SealLast("c").FlipByte(1, 20); }, "a",
       ErrNotOpened},
      {"flipped tag byte",
       [](SealedStream& s) { s.Seal("a").SealLast("c").FlipByte(1, 12 + 512 + 3); }, "a",
       ErrNotOpened},
      {"dropped event", [](SealedStream& s) { s.Seal("a").Seal("b").SealLast("c").Drop(1); }, "a",
       ErrEventOrder},
      {"swapped events",
       [](SealedStream& s) { s.Seal("a").Seal("b").Seal("c").SealLast("d").Swap(1, 2); }, "a",
       ErrEventOrder},
      {"repeated event", [](SealedStream& s) { s.Seal("a").Repeat(0); }, "a", ErrEventOrder},
      {"first event numbered 1", [](SealedStream& s) { s.SealAs(1, 0, "a"); }, "", ErrEventOrder},
      {"end flag 2", [](SealedStream& s) { s.Seal("a").SealAs(1, 2, "b"); }, "a", ErrEventOrder},
      {"end flag changed", [](SealedStream& s) { s.Seal("a").Seal("b").FlipByte(1, 11); }, "a",
       ErrNotOpened},
      {"no last event", [](SealedStream& s) { s.Seal("a").Seal("b"); }, "ab", ErrStreamCut},
      {"empty stream", [](SealedStream&) {}, "", ErrStreamCut},
      {"cut inside the last event", [](SealedStream& s) { s.Seal("a").SealLast("b").Cut(30); }, "a",
       ErrStreamCut},
      {"last event without its blank line",
       [](SealedStream& s) { s.Seal("a").SealLast("b").Cut(1); }, "a", ErrStreamCut},
      {"event after the end", [](SealedStream& s) { s.Seal("a").SealLast("b").Seal("c"); }, "ab",
       ErrAfterEnd},
      {"replay of the last event", [](SealedStream& s) { s.SealLast("a").Repeat(0); }, "a",
       ErrAfterEnd},
      {"only comments and other fields after the end",
       [](SealedStream& s) {
         s.SealLast("a")
             .Raw(": keep-alive\n\nevent: done\nid: 7\nretry: 10\n\n\r\n")
             .Raw("data:\n\n");
       },
       "a", io::ErrEOF},
      {"padded wrongly", [](SealedStream& s) { s.Seal("a").PadWrongly("b"); }, "a", ErrNotPadded},
      {"not base64url",
       [](SealedStream& s) { s.Seal("a").Raw("data: AAAA+AAA" + std::string(40, 'A') + "\n\n"); },
       "a", ErrNotOpened},
      {"too short to hold nonce and tag",
       [](SealedStream& s) { s.Raw("data: " + Base64URLEncode(std::string(27, '\0')) + "\n\n"); },
       "", ErrNotOpened},
      {"one byte longer than the largest event",
       [&](SealedStream& s) {
         s.Raw("data: " + Base64URLEncode(std::string(65'565, '\0')) + "\n\n");
       },
       "", ErrLineTooLong},
      {"the largest chunk", [&](SealedStream& s) { s.Seal(big.substr(0, 65'535)).SealLast(""); },
       big.substr(0, 65'535), io::ErrEOF},
      {"line longer than the buffer",
       [&](SealedStream& s) { s.Seal("a").Raw(": " + std::string(90'000, 'c') + "\n\n"); }, "a",
       ErrLineTooLong},
      {"event data over the limit in short lines",
       [&](SealedStream& s) {
         std::string lines;
         for (int i = 0; i < 1100; ++i) {
           lines += "data: " + std::string(80, 'A') + "\n";
         }
         s.Seal("a").Raw(lines + "\n");
       },
       "a", ErrLineTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SealedStream s(*reply_);
    c.Build(s);
    auto opened = opener_->Open(StreamResponse(s.Text()));
    ASSERT_TRUE(opened) << opened.error().Message();
    auto [got, err] = Drain(*opened->Body);
    EXPECT_EQ(got, c.Delivered);
    EXPECT_TRUE(Is(err, c.Want)) << err.Message();
    // The failure is kept: nothing more is delivered.
    std::string buf(100, '\0');
    io::ReadResult again = opened->Body->Read(buf);
    EXPECT_EQ(again.N, 0u);
    EXPECT_TRUE(Is(again.Err, c.Want));
  }
}

TEST_F(Exchange, StreamErrorTexts) {
  SealedStream pad(*reply_);
  pad.PadWrongly("b");
  auto r = opener_->Open(StreamResponse(pad.Text()));
  ASSERT_TRUE(r);
  Error err = Drain(*r->Body).second;
  EXPECT_TRUE(Is(err, ErrNotOpened) && Is(err, ErrNotPadded));
  EXPECT_EQ(err.Message(),
            "envelope: the sealed response did not open (wrong key or changed in transit): "
            "envelope: plaintext not padded as format v1 requires");

  SealedStream longline(*reply_);
  longline.Raw("data: " + std::string(88'443, 'A') + "\n\n");
  r = opener_->Open(StreamResponse(longline.Text()));
  ASSERT_TRUE(r);
  err = Drain(*r->Body).second;
  EXPECT_EQ(err.Message(), "envelope: read sealed stream: sealed stream line too long");
  EXPECT_TRUE(Is(err, ErrLineTooLong));
}

TEST_F(Exchange, StreamReadErrorsAreWrappedAndCutInputIsACut) {
  Error boom = Error::New("connection reset");
  SealedStream s(*reply_);
  s.Seal("a").SealLast("b");
  const struct {
    std::size_t Keep;  // bytes of the text before the failure
    Error End;
    const char* Text;  // expected message, or empty for the identity only
    Error Want;
  } cases[] = {
      {s.Text().size() / 2, boom, "envelope: read sealed stream: connection reset", boom},
      {s.Text().size(), boom, "envelope: read sealed stream: connection reset", boom},
      {s.Text().size() / 2, io::ErrUnexpectedEOF, "", ErrStreamCut},
  };
  for (const auto& c : cases) {
    auto r = opener_->Open(StreamResponse(s.Text().substr(0, c.Keep), 200, {}, c.End));
    ASSERT_TRUE(r);
    Error err = Drain(*r->Body).second;
    EXPECT_TRUE(Is(err, c.Want)) << err.Message();
    if (*c.Text) {
      EXPECT_EQ(err.Message(), c.Text);
    }
  }
}

TEST_F(Exchange, StreamIsBoundToTheStatusAndTheRequest) {
  SealedStream s(*reply_, 200);
  s.SealLast("x");
  auto r = opener_->Open(StreamResponse(s.Text(), 201));
  ASSERT_TRUE(r);
  EXPECT_TRUE(Is(Drain(*r->Body).second, ErrNotOpened));

  // The same events do not open for another request of the same client.
  auto c = NewSealer(receiver_->Info());
  auto other = c->Seal("POST", kChatPath, "{}");
  ASSERT_TRUE(other);
  r = other->Opener.Open(StreamResponse(s.Text()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(Is(Drain(*r->Body).second, ErrNotOpened));
}

// The framing variants a gateway may use, and the same stream fed split at every byte
// position, and one byte at a time: the reader's result never depends on how input arrives.
TEST_F(Exchange, ValidStreamReadsTheSameHoweverItIsSplit) {
  StreamSealer sealer = reply_->Stream(200);
  std::string text = ": hello\n\n";
  std::string want;
  auto event = [&](std::string_view chunk, bool last) {
    auto d = sealer.EventData(chunk, last);
    EXPECT_TRUE(d);
    want += chunk;
    return *d;
  };
  std::string e0 = event("data: {\"a\":1}\n\n", false);
  text += "data:" + e0 + "\r\n\r\n";  // no space after the colon, CRLF line ends
  std::string e1 = event(std::string(600, 'y'), false);
  text += "event: chunk\nid: 1\ndata: " + e1.substr(0, 100) + "\ndata: " + e1.substr(100) + "\n\n";
  std::string e2 = event("", false);
  text += "data: " + e2 + "\n\n";
  std::string e3 = event("data: [DONE]\n\n", true);
  text += "data: " + e3 + "\n\n: bye\n\n";

  auto whole = opener_->Open(StreamResponse(text));
  ASSERT_TRUE(whole);
  auto [got, err] = Drain(*whole->Body, 3);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(Is(err, io::ErrEOF)) << err.Message();

  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < text.size(); ++i) {
    every_byte.push_back(i);
  }
  auto bytewise = opener_->Open(StreamResponse(text, 200, every_byte));
  ASSERT_TRUE(bytewise);
  auto [got1, err1] = Drain(*bytewise->Body);
  EXPECT_EQ(got1, want);
  EXPECT_TRUE(Is(err1, io::ErrEOF));

  for (std::size_t k = 0; k <= text.size(); ++k) {
    auto r = opener_->Open(StreamResponse(text, 200, {k}));
    ASSERT_TRUE(r);
    auto [g, e] = Drain(*r->Body);
    ASSERT_EQ(g, want) << "split at " << k;
    ASSERT_TRUE(Is(e, io::ErrEOF)) << "split at " << k << ": " << e.Message();
  }
}

TEST_F(Exchange, OpenedStreamHeaders) {
  SealedStream s(*reply_);
  s.SealLast("x");
  auto r = opener_->Open(StreamResponse(s.Text()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->ContentLength, -1);
  EXPECT_FALSE(r->Header.Has("Content-Length"));
  EXPECT_FALSE(r->Header.Has("X-Corvane-Content-Type"));
  EXPECT_EQ(r->Header.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(r->Header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(r->Header.Get("X-Corvane-Sealed"), "1");
}

TEST_F(Exchange, StreamSealerSplitsLongTextAndStopsAfterTheEnd) {
  StreamSealer s = reply_->Stream(200);
  EXPECT_FALSE(s.EventData(std::string(65'536, 'x'), false));
  std::string text(2 * 65'535 + 10, 'x');
  text[65'535] = 'y';
  auto first = s.Events(text, false);
  auto last = s.Events("", true);
  ASSERT_TRUE(first && last);
  EXPECT_EQ(s.Counter(), 4u);  // three events for the text, one empty last event
  EXPECT_FALSE(s.Events("late", false));

  auto r = opener_->Open(StreamResponse(*first + *last));
  ASSERT_TRUE(r);
  auto [got, err] = Drain(*r->Body);
  EXPECT_EQ(got, text);
  EXPECT_TRUE(Is(err, io::ErrEOF));
}

// ---- Whole bodies

http::Response BodyResponse(int status, std::string body, std::string inner = "application/json",
                            std::string content_type = "application/x-corvane-sealed") {
  std::vector<std::pair<std::string, std::string>> h = {
      {"Content-Type", content_type},
      {"Content-Length", std::to_string(body.size())},
      {"X-Request-Id", "r1"}};
  if (!inner.empty()) {
    h.emplace_back("X-Corvane-Content-Type", inner);
  }
  return MakeResponse(status, std::move(body), std::move(h));
}

TEST_F(Exchange, WholeBodyOpens) {
  const std::string plain = R"({"id":"x","choices":[]})";
  const struct {
    int Status;
    std::string ContentType;
  } cases[] = {
      {200, "application/x-corvane-sealed"},     {200, "Application/X-Corvane-Sealed; version=1"},
      {201, "  application/x-corvane-sealed ;"}, {302, "application/x-corvane-sealed"},
      {500, "application/x-corvane-sealed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ContentType);
    auto sealed = reply_->SealBody(c.Status, "application/json; charset=utf-8", plain);
    ASSERT_TRUE(sealed);
    auto resp = BodyResponse(c.Status, *sealed, "application/json; charset=utf-8", c.ContentType);
    auto r = opener_->Open(std::move(resp));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, c.Status);
    EXPECT_EQ(r->Header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->Header.Get("Content-Length"), std::to_string(plain.size()));
    EXPECT_EQ(r->ContentLength, static_cast<std::int64_t>(plain.size()));
    EXPECT_FALSE(r->Header.Has("X-Corvane-Content-Type"));
    EXPECT_EQ(r->Header.Get("X-Request-Id"), "r1");
    auto [got, err] = Drain(*r->Body);
    EXPECT_EQ(got, plain);
    EXPECT_TRUE(Is(err, io::ErrEOF));
  }
}

TEST_F(Exchange, WholeBodyPaddingIsChecked) {
  // A 1,024-byte plaintext with the marker at 100 opens to 100 bytes; the same data padded
  // to 2,048 bytes is refused.
  std::string nonce(12, 'n');
  std::string aad = BodyAAD(200, "text/plain");
  auto ok = reply_->SealRaw(nonce, aad, Pad(std::string(100, 'p'), 1024));
  auto r = opener_->Open(BodyResponse(200, *ok, "text/plain"));
  ASSERT_TRUE(r);
  EXPECT_EQ(Drain(*r->Body).first, std::string(100, 'p'));

  auto bad = reply_->SealRaw(nonce, aad, Pad(std::string(100, 'p'), 2048));
  auto refused = opener_->Open(BodyResponse(200, *bad, "text/plain"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrNotOpened));
  EXPECT_TRUE(Is(refused.error(), ErrNotPadded));
}

TEST_F(Exchange, WholeBodyFailures) {
  auto sealed = reply_->SealBody(200, "application/json", "{}");
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  flipped[40] ^= 1;
  std::string nonce_changed = *sealed;
  nonce_changed[0] ^= 1;
  const struct {
    const char* Name;
    int Status;
    std::string Body;
    std::string Inner;
  } cases[] = {
      {"27 bytes", 200, std::string(27, '\0'), "application/json"},
      {"no X-Corvane-Content-Type", 200, *sealed, ""},
      {"other inner content type", 200, *sealed, "text/plain"},
      {"other status", 201, *sealed, "application/json"},
      {"changed byte", 200, flipped, "application/json"},
      {"changed nonce", 200, nonce_changed, "application/json"},
      {"longer than 33 MiB plus 28", 200, std::string(34'603'037, '\0'), "application/json"},
  };
  for (const auto& c : cases) {
    auto r = opener_->Open(BodyResponse(c.Status, c.Body, c.Inner));
    ASSERT_FALSE(r) << c.Name;
    EXPECT_TRUE(Is(r.error(), ErrNotOpened)) << c.Name;
    EXPECT_EQ(r.error().Message(), ErrNotOpened.Message()) << c.Name;
  }
  // Another request's opener (a wrong key).
  auto c = NewSealer(receiver_->Info());
  auto other = c->Seal("POST", kChatPath, "{}");
  auto r = other->Opener.Open(BodyResponse(200, *sealed));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotOpened));

  Error boom = Error::New("connection reset");
  auto broken = opener_->Open(MakeResponse(200, sealed->substr(0, 10),
                                           {{"Content-Type", "application/x-corvane-sealed"},
                                            {"X-Corvane-Content-Type", "application/json"}},
                                           {}, boom));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "envelope: read sealed response: connection reset");
  EXPECT_TRUE(Is(broken.error(), boom));
}

TEST_F(Exchange, NoResponse) {
  http::Response none;
  none.StatusCode = 200;
  auto r = opener_->Open(std::move(none));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "envelope: no response");
}

// One Sealer seals on several threads at once; every request keeps its own reply key.
TEST_F(Exchange, ConcurrentSeals) {
  auto c = NewSealer(receiver_->Info());
  ASSERT_TRUE(c);
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto sealed = c->Seal("POST", kChatPath, body);
        if (!sealed) {
          continue;
        }
        auto req = receiver_->OpenRequest("POST", kChatPath, sealed->Body);
        if (!req || req->Body != body) {
          continue;
        }
        auto reply = req->Reply.SealBody(200, "text/plain", body);
        auto r = sealed->Opener.Open(BodyResponse(200, *reply, "text/plain"));
        if (r && Drain(*r->Body).first == body) {
          ++opened;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(opened.load(), 80);
}

// ---- Unsealed answers

TEST_F(Exchange, AnswersThatAreNotSealed) {
  auto sealed = reply_->SealBody(200, "application/json", "{}");
  const std::string message400 = std::string(150, 'm') + "\t\n" + std::string(248, 'n');
  const struct {
    const char* Name;
    int Status;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    UnsealedError Want;
    std::string Text;
  } cases[] = {
      {"429 with a numeric code",
       429,
       {{"Content-Type", "application/json"}, {"Retry-After", " 30\x01 "}},
       R"({"error":{"message":"slow down","type":"rate_limit_error","code":429}})",
       {429, "rate_limit_error", "", "slow down", "30"},
       "envelope: the gateway answered HTTP 429 without sealing (unauthenticated: slow down)"},
      {"unknown key id",
       400,
       {{"Content-Type", "application/json"}},
       R"({"error":{"message":"unknown kid","type":"invalid_request_error","code":"sealed_unknown_kid"}})",
       {400, "invalid_request_error", "sealed_unknown_kid", "unknown kid", ""},
       "envelope: the gateway answered HTTP 400 without sealing (unauthenticated: "
       "sealed_unknown_kid: unknown kid)"},
      {"long message with tabs and newlines",
       400,
       {{"Content-Type", "application/json"}},
       R"({"error":{"message":")" + std::string(150, 'm') + R"(\t\n)" + std::string(248, 'n') +
           R"(","code":"c"}})",
       {400, "", "c", std::string(150, 'm') + "  " + std::string(148, 'n'), ""},
       ""},
      {"not JSON",
       502,
       {{"Content-Type", "text/html"}, {"Retry-After", "5"}},
       "<html>bad gateway</html>",
       {502, "", "", "", "5"},
       "envelope: the gateway answered HTTP 502 without sealing"},
      {"lone surrogate and case-folded names",
       503,
       {{"Content-Type", "application/json"}},
       R"({"Error":{"Message":"half \ud800 pair","code":"busy"}})",
       {503, "", "busy", "half \xef\xbf\xbd pair", ""},
       ""},
      {"message of the wrong type",
       401,
       {},
       R"({"error":{"message":7,"code":"x"}})",
       {401, "", "", "", ""},
       "envelope: the gateway answered HTTP 401 without sealing"},
      {"stream without the sealed marker",
       200,
       {{"Content-Type", "text/event-stream"}},
       "data: x\n\n",
       {200, "", "", "", ""},
       ""},
      {"stream marked true",
       200,
       {{"Content-Type", "text/event-stream"}, {"X-Corvane-Sealed", "true"}},
       "",
       {200, "", "", "", ""},
       ""},
      {"stream marked 01",
       200,
       {{"Content-Type", "text/event-stream"}, {"X-Corvane-Sealed", "01"}},
       "",
       {200, "", "", "", ""},
       ""},
      {"sealed body with status 204",
       204,
       {{"Content-Type", "application/x-corvane-sealed"},
        {"X-Corvane-Content-Type", "application/json"}},
       *sealed,
       {204, "", "", "", ""},
       "envelope: the gateway answered HTTP 204 without sealing"},
      {"sealed body with status 304",
       304,
       {{"Content-Type", "application/x-corvane-sealed"},
        {"X-Corvane-Content-Type", "application/json"}},
       *sealed,
       {304, "", "", "", ""},
       ""},
      {"redirect",
       302,
       {{"Location", "https://elsewhere.example/"}},
       "",
       {302, "", "", "", ""},
       "envelope: the gateway answered HTTP 302 without sealing"},
      {"plain JSON success",
       200,
       {{"Content-Type", "application/json"}},
       R"({"choices":[]})",
       {200, "", "", "", ""},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = opener_->Open(MakeResponse(c.Status, c.Body, c.Headers));
    ASSERT_FALSE(r);
    const UnsealedError* u = As<UnsealedError>(r.error());
    ASSERT_NE(u, nullptr) << r.error().Message();
    EXPECT_EQ(u->StatusCode, c.Want.StatusCode);
    EXPECT_EQ(u->Type, c.Want.Type);
    EXPECT_EQ(u->Code, c.Want.Code);
    EXPECT_EQ(u->Message, c.Want.Message);
    EXPECT_EQ(u->RetryAfter, c.Want.RetryAfter);
    EXPECT_EQ(r.error().Message(), u->Error());
    if (!c.Text.empty()) {
      EXPECT_EQ(u->Error(), c.Text);
    }
  }
}

TEST(UnsealedTextTest, Clean) {
  const std::tuple<std::string_view, std::size_t, std::string_view> clean_cases[] = {
      {"  a\tb\nc\r\x1b[31m  ", 64, "a b c  [31m"},
      {"\xe2\x80\xa8x\xc2\xa0y", 64, "x y"},  // U+2028 and U+00A0 are not printable
      {"h\xffi", 64, "h\xef\xbf\xbdi"},       // an invalid byte becomes U+FFFD
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},       // runes, not bytes
      {"ab   ", 3, "ab"},                     // cut, then trimmed
  };
  for (auto [in, n, want] : clean_cases) {
    EXPECT_EQ(CleanText(in, n), want) << in;
  }
}

// Code keeps 64 runes; CodeTooLong tells a caller that the gateway's code was longer, so the
// cut text is never taken for a code of its own.
TEST(UnsealedCodeTest, ALongCodeIsMarked) {
  std::string e_acute;
  for (int i = 0; i < 64; ++i) {
    e_acute += "\xc3\xa9";
  }
  const struct {
    std::string Code;  // JSON value of "code"
    std::string WantCode;
    bool TooLong;
  } cases[] = {
      {'"' + std::string(64, 'a') + '"', std::string(64, 'a'), false},
      {'"' + std::string(65, 'a') + '"', std::string(64, 'a'), true},
      {'"' + e_acute + '"', e_acute, false},  // 64 runes in 128 bytes
      {"12345", "", false},
  };
  for (const auto& c : cases) {
    auto resp = MakeResponse(400, R"({"error":{"message":"m","code":)" + c.Code + "}}", {});
    UnsealedError e = UnsealedErrorOf(resp);
    EXPECT_EQ(e.Code, c.WantCode) << c.Code;
    EXPECT_EQ(e.CodeTooLong, c.TooLong) << c.Code;
  }
}

TEST_F(Exchange, UnsealedBodyIsReadOnlyUpTo4KiBAndClosed) {
  // A JSON text that ends within the first 4,096 bytes is read; one that ends after them is
  // cut there, no longer parses and leaves the fields empty.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":{"message":"m"}})" + std::string(5000, ' '), "m"},
      {R"({"error":{"message":")" + std::string(5000, 'm') + R"("}})", ""},
  };
  for (const auto& [text, message] : cases) {
    auto resp = MakeResponse(500, text, {});
    auto* body = static_cast<PieceReader*>(resp.Body.get());
    UnsealedError e = UnsealedErrorOf(resp);
    EXPECT_TRUE(body->Closed);
    EXPECT_EQ(e.Message, message);
  }
}

}  // namespace
}  // namespace corvane::envelope
