#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "security/envelope/key_info.h"
#include "security/envelope/wire.h"
#include "security/hpke/chacha20poly1305.h"
#include "security/hpke/secret.h"
#include "security/hpke/x25519.h"

// The gateway's side of the sealed exchange: it holds the sealing key pair, opens sealed
// requests and seals the answers exactly as Opener::Open expects them. Used by the stand-in
// gateway and by tests; the product itself only seals requests and opens answers.
namespace corvane::envelope {

// Refusals of a sealed request, told apart by identity so a gateway can answer each with its
// own status and code.
extern const Error ErrRequestVersion;    // not format version 1, or too short to hold a header
extern const Error ErrUnknownKID;        // sealed to a key id this receiver does not hold
extern const Error ErrRequestTooLarge;   // larger than the largest sealed body of its class
extern const Error ErrRequestNotOpened;  // did not authenticate (other key, method or path)
extern const Error ErrRequestNotPadded;  // opened, but not padded as format 1 requires

// Seals the events of one stream answer, numbering them from 0.
//
// Not thread-safe: one per answer. After the event flagged last, further events are refused.
class StreamSealer {
 public:
  // The base64url text of one event carrying chunk (at most 65,535 bytes), flagged last or
  // not; the caller frames it as a "data: " line followed by an empty line.
  Result<std::string> EventData(std::string_view chunk, bool last);
  // The whole framed event: "data: " + EventData + "\n\n".
  Result<std::string> Event(std::string_view chunk, bool last);
  // Any amount of plain stream text as framed events of at most 65,535 bytes each; with last,
  // the final one carries the end flag (an empty text then gives one empty last event).
  Result<std::string> Events(std::string_view text, bool last);

  std::uint64_t Counter() const { return counter_; }
  bool Done() const { return done_; }

 private:
  friend class ReplySealer;
  StreamSealer(hpke::Aead* aead, std::string aad) : aead_(aead), aad_(std::move(aad)) {}

  hpke::Aead* aead_;  // owned by the ReplySealer, which must outlive this
  std::string aad_;
  std::uint64_t counter_ = 0;
  bool done_ = false;
};

// Seals the answer to one opened request with its reply key (exported from the request's
// HPKE context; wiped when dropped). Not thread-safe; move-only.
class ReplySealer {
 public:
  explicit ReplySealer(hpke::Aead aead) : aead_(std::make_unique<hpke::Aead>(std::move(aead))) {}

  // A whole sealed body: a fresh random nonce, then the padded plain body sealed with the AAD
  // of status and content_type. The gateway sends it with Content-Type
  // "application/x-corvane-sealed" and X-Corvane-Content-Type set to content_type exactly.
  Result<std::string> SealBody(int status, std::string_view content_type, std::string_view plain);
  // A sealer for a stream answered with status. The gateway sends the events with
  // Content-Type "text/event-stream" and "X-Corvane-Sealed: 1".
  StreamSealer Stream(int status);

  // The primitive under both: plaintext sealed with nonce and aad, returned as nonce || ct.
  // For fault injection (wrong padding, numbers or flags); a real gateway never needs it.
  Result<std::string> SealRaw(std::string_view nonce, std::string_view aad,
                              std::string_view plaintext);

 private:
  std::unique_ptr<hpke::Aead> aead_;
};

// A request opened by Receiver::OpenRequest: the plain body and the sealer of its answer.
struct OpenedRequest {
  std::string Body;
  ReplySealer Reply;
};

// The gateway's sealing key pair. Immutable after construction; OpenRequest may run on many
// threads at once. The private key is wiped when the Receiver is dropped.
class Receiver {
 public:
  // A fresh key pair from the secure random source.
  static Result<Receiver> Generate();
  // A deterministic key pair from seed (at least 32 bytes; HPKE DeriveKeyPair), so that a
  // development gateway can keep one key across runs.
  static Result<Receiver> FromSeed(std::string_view seed);

  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();

  // The published key: kid, suite, unpadded base64url public key, fingerprint, and the
  // not_after time set with SetNotAfter (the zero time by default).
  const KeyInfo& Info() const;
  void SetNotAfter(timefmt::Time t);
  // The JSON a gateway serves at /sealed/key.
  std::string KeyInfoJSON() const;

  // Opens a sealed request body sent as "method path" (the decoded request path, as the
  // client bound it) in size class `size` (the gateway's route decides it, as the client's
  // does). Checks, in order: the limits of the size class, the version byte, the key id, the
  // AEAD with the AAD of method and path, and the padding.
  Result<OpenedRequest> OpenRequest(std::string_view method, std::string_view path,
                                    std::string_view sealed,
                                    SizeClass size = SizeClass::kStandard) const;

 private:
  struct State;
  explicit Receiver(std::unique_ptr<State> state);
  static Receiver FromKey(hpke::PrivateKey key);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::envelope
