#include "security/envelope/receiver.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "security/envelope/base64url.h"
#include "security/envelope/sealer.h"
#include "security/envelope/wire.h"
#include "security/hpke/hpke.h"

namespace corvane::envelope {

const Error ErrRequestVersion = Error::New("envelope: not a sealed request of format version 1");
const Error ErrUnknownKID = Error::New("envelope: sealed to an unknown key id");
const Error ErrRequestTooLarge = Error::New("envelope: sealed request too large");
const Error ErrRequestNotOpened = Error::New("envelope: the sealed request did not open");
const Error ErrRequestNotPadded =
    Error::New("envelope: request plaintext not padded as format v1 requires");

// ---- StreamSealer

Result<std::string> StreamSealer::EventData(std::string_view chunk, bool last) {
  if (done_) {
    return Fail(Error::New("envelope: the stream has already ended"));
  }
  if (chunk.size() > kMaxChunk) {
    return Fail(Error::New("envelope: stream chunk larger than 65535 bytes"));
  }
  const std::size_t padded_size = ChunkSize(chunk.size());
  std::string event(kNonceSize + padded_size + kTagSize, '\0');
  std::string nonce = ChunkNonce(counter_, last);
  std::memcpy(event.data(), nonce.data(), kNonceSize);
  // The padded chunk is written in place and sealed in place.
  std::span<char> body(event.data() + kNonceSize, padded_size + kTagSize);
  std::memcpy(body.data(), chunk.data(), chunk.size());
  body[chunk.size()] = static_cast<char>(0x80);
  if (Error err = aead_->SealTo(nonce, aad_, std::string_view(body.data(), padded_size), body);
      err) {
    return Fail(err);
  }
  ++counter_;
  done_ = last;
  return Base64URLEncode(event);
}

Result<std::string> StreamSealer::Event(std::string_view chunk, bool last) {
  auto data = EventData(chunk, last);
  if (!data) {
    return data;
  }
  std::string out;
  out.reserve(data->size() + 8);
  out.append("data: ").append(*data).append("\n\n");
  return out;
}

Result<std::string> StreamSealer::Events(std::string_view text, bool last) {
  std::string out;
  do {
    std::string_view chunk = text.substr(0, kMaxChunk);
    text.remove_prefix(chunk.size());
    auto event = Event(chunk, last && text.empty());
    if (!event) {
      return event;
    }
    out += *event;
  } while (!text.empty());
  return out;
}

// ---- ReplySealer

Result<std::string> ReplySealer::SealBody(int status, std::string_view content_type,
                                          std::string_view plain) {
  if (plain.size() > 33 * 1024 * 1024 - 1) {
    return Fail(Error::New("envelope: reply body too large to seal"));
  }
  const std::size_t padded_size = BodySize(plain.size());
  std::string out(kNonceSize + padded_size + kTagSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), kNonceSize) != 1) {
    return Fail(Error::New("envelope: the random source failed"));
  }
  std::string nonce = out.substr(0, kNonceSize);
  std::span<char> body(out.data() + kNonceSize, padded_size + kTagSize);
  std::memcpy(body.data(), plain.data(), plain.size());
  body[plain.size()] = static_cast<char>(0x80);
  if (Error err = aead_->SealTo(nonce, BodyAAD(status, content_type),
                                std::string_view(body.data(), padded_size), body);
      err) {
    return Fail(err);
  }
  return out;
}

StreamSealer ReplySealer::Stream(int status) {
  return StreamSealer(aead_.get(), StreamAAD(status));
}

Result<std::string> ReplySealer::SealRaw(std::string_view nonce, std::string_view aad,
                                         std::string_view plaintext) {
  auto ct = aead_->Seal(nonce, aad, plaintext);
  if (!ct) {
    return Fail(ct.error());
  }
  return std::string(nonce) + *ct;
}

// ---- Receiver

struct Receiver::State {
  hpke::PrivateKey Key;
  KeyInfo Info;
  std::string KIDRaw;
};

Receiver::Receiver(std::unique_ptr<State> state) : state_(std::move(state)) {}
Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&&) noexcept = default;
Receiver::~Receiver() = default;

namespace {

std::string KIDBytes(std::string_view pub) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(pub.data()), pub.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), kKIDSize);
}

}  // namespace

Result<Receiver> Receiver::Generate() {
  auto key = hpke::PrivateKey::Generate();
  if (!key) {
    return Fail(key.error());
  }
  return FromKey(std::move(*key));
}

Result<Receiver> Receiver::FromSeed(std::string_view seed) {
  auto key = hpke::DeriveKeyPair(seed);
  if (!key) {
    return Fail(key.error());
  }
  return FromKey(std::move(*key));
}

Receiver Receiver::FromKey(hpke::PrivateKey key) {
  std::string pub = key.Public().Bytes();
  KeyInfo info{KIDOf(pub), std::string(kSuite), Base64URLEncode(pub), timefmt::Time{},
               FingerprintOf(pub)};
  return Receiver(std::make_unique<State>(State{std::move(key), std::move(info), KIDBytes(pub)}));
}

const KeyInfo& Receiver::Info() const { return state_->Info; }

void Receiver::SetNotAfter(timefmt::Time t) { state_->Info.NotAfter = t; }

std::string Receiver::KeyInfoJSON() const { return envelope::KeyInfoJSON(state_->Info); }

Result<OpenedRequest> Receiver::OpenRequest(std::string_view method, std::string_view path,
                                            std::string_view sealed, SizeClass size) const {
  const State& st = *state_;
  const std::size_t limit = MaxPlaintext(size);
  if (sealed.size() > BodySize(limit) + kRequestOverhead) {
    return Fail(ErrRequestTooLarge);
  }
  if (sealed.size() < kMinPadded + kRequestOverhead || sealed[0] != kFormatVersion) {
    return Fail(ErrRequestVersion);
  }
  if (sealed.substr(1, kKIDSize) != st.KIDRaw) {
    return Fail(ErrUnknownKID);
  }
  auto ctx =
      hpke::SetupBaseR(sealed.substr(kEncOffset, hpke::kEncSize), st.Key, RequestInfo(st.Info.KID));
  if (!ctx) {
    // A degenerate encapsulated key is a forged request like any other.
    return Fail(Error::Wrap(ErrRequestNotOpened.Message() + ": " + ctx.error().Message(),
                            ErrRequestNotOpened));
  }
  auto padded = ctx->Open(RequestAAD(method, path), sealed.substr(kCiphertextOffset));
  if (!padded) {
    return Fail(ErrRequestNotOpened);
  }
  std::int64_t plain = Unpad(*padded, BodySize);
  if (plain < 0 || static_cast<std::size_t>(plain) > limit) {
    return Fail(ErrRequestNotPadded);
  }
  padded->resize(static_cast<std::size_t>(plain));
  auto reply_key = ctx->Export(kReplyExportContext, kReplyKeySize);
  if (!reply_key) {
    return Fail(reply_key.error());
  }
  auto aead = hpke::Aead::New(reply_key->View());
  if (!aead) {
    return Fail(aead.error());
  }
  return OpenedRequest{std::move(*padded), ReplySealer(std::move(*aead))};
}

}  // namespace corvane::envelope
