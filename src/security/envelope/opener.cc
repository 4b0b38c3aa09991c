#include "security/envelope/opener.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "platform/http/header.h"
#include "platform/jsonx.h"
#include "platform/text.h"
#include "security/envelope/errors.h"
#include "security/envelope/stream_reader.h"
#include "security/envelope/wire.h"
#include "security/hpke/chacha20poly1305.h"

namespace corvane::envelope {

namespace {

constexpr std::size_t kUnsealedBodyLimit = 4096;
constexpr std::size_t kMessageRunes = 300;
constexpr std::size_t kShortRunes = 64;

// Reads at most limit bytes, preallocating from the declared length when there is one so a
// large body is not copied while it grows. The bytes are read straight into the string's
// storage, without zero-filling it first.
Result<std::string> ReadLimited(io::Reader& body, std::int64_t declared, std::size_t limit) {
  std::string out;
  std::size_t chunk = 64 * 1024;
  // Room for the declared length and one byte more, so that the read which finds the end (or
  // a body longer than declared) needs no larger buffer; a first chunk when none is declared.
  out.reserve(std::min(declared >= 0 ? static_cast<std::size_t>(declared) + 1 : chunk, limit));
  while (out.size() < limit) {
    const std::size_t old = out.size();
    const std::size_t room = out.capacity() - old;
    const std::size_t want = std::min(limit - old, room > 0 ? room : chunk);
    Error err;
    out.resize_and_overwrite(old + want, [&](char* p, std::size_t) {
      io::ReadResult r = body.Read(std::span<char>(p + old, want));
      err = r.Err;
      return old + r.N;
    });
    if (err) {
      if (Is(err, io::ErrEOF)) {
        break;
      }
      return Fail(err);
    }
    if (room == 0) {
      chunk = std::min<std::size_t>(chunk * 2, 4 * 1024 * 1024);
    }
  }
  return out;
}

// The opened plain body: the bytes from offset on of a buffer it owns (the buffer in which
// the reply was opened, so the plaintext is not copied once more). Close does nothing.
class PlainBody : public io::ReadCloser {
 public:
  PlainBody(std::string buf, std::size_t offset, std::size_t size)
      : buf_(std::move(buf)), pos_(offset), end_(offset + size) {}
  io::ReadResult Read(std::span<char> out) override {
    if (pos_ >= end_) {
      return {0, io::ErrEOF};
    }
    std::size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  void Close() override {}

 private:
  std::string buf_;
  std::size_t pos_;
  std::size_t end_;
};

// Closes a response's body when the scope ends.
struct BodyCloser {
  io::ReadCloser* Body;
  ~BodyCloser() {
    if (Body != nullptr) {
      Body->Close();
    }
  }
};

Result<http::Response> OpenBody(const hpke::SecretBytes& key, http::Response resp) {
  BodyCloser closer{resp.Body.get()};
  auto data = ReadLimited(*resp.Body, resp.ContentLength, kMaxSealedBody + 1);
  if (!data) {
    return Fail(
        Error::Wrap("envelope: read sealed response: " + data.error().Message(), data.error()));
  }
  std::string inner_type = resp.Header.Get(kHeaderInnerContentType);
  if (data->size() < kMinSealedBody || data->size() > kMaxSealedBody || inner_type.empty()) {
    return Fail(ErrNotOpened);
  }
  auto aead = hpke::Aead::New(key.View());
  if (!aead) {
    return Fail(Error::Wrap("envelope: " + aead.error().Message(), aead.error()));
  }
  // Opened in place: the plaintext overwrites the ciphertext and is handed out from there.
  std::string& buf = *data;
  const std::string nonce = buf.substr(0, kNonceSize);
  std::span<char> out(buf.data() + kNonceSize, buf.size() - kMinSealedBody);
  if (!aead->OpenTo(nonce, BodyAAD(resp.StatusCode, inner_type),
                    std::string_view(buf.data() + kNonceSize, buf.size() - kNonceSize), out)) {
    return Fail(ErrNotOpened);
  }
  const std::int64_t plain = Unpad(std::string_view(out.data(), out.size()), BodySize);
  if (plain < 0) {
    return Fail(NotPaddedError());
  }

  http::Response opened;
  opened.StatusCode = resp.StatusCode;
  opened.Header = resp.Header;
  opened.Header.Set(kHeaderContentType, inner_type);
  opened.Header.Del(kHeaderInnerContentType);
  opened.Header.Set(kHeaderContentLength, std::to_string(plain));
  opened.ContentLength = plain;
  opened.Body =
      std::make_unique<PlainBody>(std::move(buf), kNonceSize, static_cast<std::size_t>(plain));
  return opened;
}

// The gateway's error object, {"error": {"message", "type", "code"}}, read the way a strict
// typed decoder would: member names match without regard to ASCII case, the last duplicate
// wins, and any member of the wrong type makes the whole reading fail.
struct GatewayError {
  std::string Message;
  std::string Type;
  std::string Code;  // only when "code" is a string
};

// A string member: null leaves target as it is; any other kind fails the whole reading.
bool ReadStringMember(std::string_view raw, std::string& target) {
  if (jsonx::IsNull(raw)) {
    return true;
  }
  auto value = jsonx::String(raw);
  if (!value) {
    return false;
  }
  target = std::move(*value);
  return true;
}

std::optional<GatewayError> DecodeGatewayError(std::string_view body) {
  auto whole = jsonx::Whole(body);
  if (!whole) {
    return std::nullopt;
  }
  GatewayError out;
  if (jsonx::IsNull(*whole)) {
    return out;
  }
  auto outer = jsonx::Members(*whole);
  if (!outer) {
    return std::nullopt;
  }
  for (const jsonx::Member& member : *outer) {
    if (!text::EqualFoldASCII(member.Key, "error") || jsonx::IsNull(member.Raw)) {
      continue;
    }
    auto inner = jsonx::Members(member.Raw);
    if (!inner) {
      return std::nullopt;
    }
    for (const jsonx::Member& m : *inner) {
      if (text::EqualFoldASCII(m.Key, "message")) {
        if (!ReadStringMember(m.Raw, out.Message)) {
          return std::nullopt;
        }
      } else if (text::EqualFoldASCII(m.Key, "type")) {
        if (!ReadStringMember(m.Raw, out.Type)) {
          return std::nullopt;
        }
      } else if (text::EqualFoldASCII(m.Key, "code")) {
        auto code = jsonx::KindOf(m.Raw) == jsonx::Kind::kString ? jsonx::String(m.Raw)
                                                                 : Result<std::string>();
        out.Code = code ? *code : std::string();
      }
    }
  }
  return out;
}

}  // namespace

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string CleanText(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t runes = 0;
  while (!s.empty() && runes < n) {
    text::Rune r = text::DecodeRune(s);
    if (text::IsPrint(r.Value)) {
      // An invalid byte decodes as U+FFFD, which is printable and written as such.
      text::AppendRune(out, r.Value);
    } else {
      out.push_back(' ');
    }
    s.remove_prefix(r.Size);
    ++runes;
  }
  return std::string(text::TrimSpace(out));
}

std::string UnsealedError::Error() const {
  std::string out =
      fmt::format("envelope: the gateway answered HTTP {} without sealing", StatusCode);
  if (!Code.empty() || !Message.empty()) {
    std::string detail = Code + ": " + Message;
    if (detail.starts_with(": ")) {
      detail.erase(0, 2);
    }
    out += " (unauthenticated: " + detail + ")";
  }
  return out;
}

UnsealedError UnsealedErrorOf(http::Response& resp) {
  UnsealedError e;
  e.StatusCode = resp.StatusCode;
  e.RetryAfter = CleanText(resp.Header.Get(kHeaderRetryAfter), kShortRunes);
  if (!resp.Body) {
    return e;
  }
  BodyCloser closer{resp.Body.get()};
  auto body = io::ReadAtMost(*resp.Body, kUnsealedBodyLimit);
  if (!body) {
    return e;
  }
  if (auto g = DecodeGatewayError(*body)) {
    e.Message = CleanText(g->Message, kMessageRunes);
    e.Type = CleanText(g->Type, kShortRunes);
    e.Code = CleanText(g->Code, kShortRunes);
    e.CodeTooLong = text::RuneCount(g->Code) > kShortRunes;
  }
  return e;
}

Result<http::Response> Opener::Open(http::Response resp) const {
  if (!resp.Body) {
    return Fail(Error::New("envelope: no response"));
  }
  std::string media = http::MediaType(resp.Header.Get(kHeaderContentType));
  if (BodyAllowed(resp.StatusCode) && media == kSealedMediaType) {
    return OpenBody(key_, std::move(resp));
  }
  if (BodyAllowed(resp.StatusCode) && media == kEventStreamMediaType &&
      resp.Header.Get(kHeaderSealed) == kSealedStreamMarker) {
    auto aead = hpke::Aead::New(key_.View());
    if (!aead) {
      resp.Body->Close();
      return Fail(Error::Wrap("envelope: " + aead.error().Message(), aead.error()));
    }
    http::Response opened;
    opened.StatusCode = resp.StatusCode;
    opened.Header = resp.Header;
    opened.Header.Del(kHeaderContentLength);
    opened.Header.Del(kHeaderInnerContentType);
    opened.ContentLength = -1;
    opened.Body = std::make_unique<StreamReader>(std::move(resp.Body), std::move(*aead),
                                                 StreamAAD(resp.StatusCode));
    return opened;
  }
  return Fail(Error::From(UnsealedErrorOf(resp)));
}

}  // namespace corvane::envelope
