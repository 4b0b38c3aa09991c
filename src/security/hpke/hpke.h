#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "security/hpke/chacha20poly1305.h"
#include "security/hpke/secret.h"
#include "security/hpke/x25519.h"

// HPKE (RFC 9180) in base mode for the one suite corvane uses:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305. No PSK, no sender
// authentication.
namespace corvane::hpke {

inline constexpr std::uint16_t kKemID = 0x0020;
inline constexpr std::uint16_t kKdfID = 0x0001;
inline constexpr std::uint16_t kAeadID = 0x0003;
inline constexpr std::size_t kEncSize = 32;  // the encapsulated key: the ephemeral public key

// The derived secrets of a key schedule, exposed for known-answer checks.
struct KeySchedule {
  SecretBytes SharedSecret;
  std::string KeyScheduleContext;
  SecretBytes Secret;
  SecretBytes Key;
  SecretBytes BaseNonce;
  SecretBytes ExporterSecret;
};

// The encryption context of one side of an HPKE exchange (RFC 9180 section 5.2).
//
// Owns its AEAD key, base nonce and exporter secret and wipes them when dropped. Seal and
// Open advance the sequence number; not thread-safe. Move-only.
class EncryptionContext {
 public:
  EncryptionContext(EncryptionContext&&) noexcept = default;
  EncryptionContext& operator=(EncryptionContext&&) noexcept = default;

  // Encrypts pt under the next nonce into out (pt.size() + 16 bytes). Fails once the sequence
  // number is exhausted.
  Error SealTo(std::string_view aad, std::string_view pt, std::span<char> out);
  Result<std::string> Seal(std::string_view aad, std::string_view pt);
  // Decrypts ct (tag included) under the next nonce. A failure does not advance the sequence
  // number.
  Result<std::string> Open(std::string_view aad, std::string_view ct);
  // The secret export of RFC 9180 section 5.3: LabeledExpand(exporter_secret, "sec",
  // exporter_context, length).
  Result<SecretBytes> Export(std::string_view exporter_context, std::size_t length) const;

  std::uint64_t Sequence() const { return seq_; }

 private:
  friend class ContextAccess;  // the set-up functions in hpke.cc
  EncryptionContext(Aead aead, SecretBytes base_nonce, SecretBytes exporter_secret);
  std::string NextNonce() const;

  Aead aead_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  std::uint64_t seq_ = 0;
};

// What the sender gets: the encapsulated key to send and its context.
struct SenderContext {
  std::string Enc;
  EncryptionContext Context;
};

// The KEM half of SetupBaseS (Encap of RFC 9180 section 4.1): the encapsulated key to send
// and the shared secret it stands for. Depends on the recipient's key only, so it may be made
// before the message is known (see EncapsulationPool); it must be used for one message only.
struct Encapsulation {
  std::string Enc;
  SecretBytes SharedSecret;
};

// Encap to pkR with a fresh ephemeral key from the platform's secure random source. The
// ephemeral private key is wiped before this returns.
Result<Encapsulation> Encap(const PublicKey& pkR);
// Encap with a caller-chosen ephemeral key: for known-answer tests, and for a maker that
// generates the key as a step of its own. The key must be fresh and used for this one call.
Result<Encapsulation> Encap(const PublicKey& pkR, const PrivateKey& skE);

// SetupBaseS from an encapsulation made earlier; the encapsulation is used up. When schedule
// is not null it receives the intermediate values.
Result<SenderContext> SetupBaseSFrom(Encapsulation encapsulation, std::string_view info,
                                     KeySchedule* schedule = nullptr);

// SetupBaseS: encapsulates to pkR with a fresh ephemeral key, on the caller's thread.
Result<SenderContext> SetupBaseS(const PublicKey& pkR, std::string_view info);

// SetupBaseS with a caller-chosen ephemeral key. Only for known-answer tests: reusing an
// ephemeral key across messages destroys the confidentiality of every one of them.
// When schedule is not null it receives the intermediate values.
Result<SenderContext> SetupBaseSWithEphemeral(const PublicKey& pkR, std::string_view info,
                                              const PrivateKey& skE,
                                              KeySchedule* schedule = nullptr);

// SetupBaseR: decapsulates enc with the recipient's private key.
Result<EncryptionContext> SetupBaseR(std::string_view enc, const PrivateKey& skR,
                                     std::string_view info, KeySchedule* schedule = nullptr);

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256) (RFC 9180 section 7.1.3): a deterministic key
// pair from at least 32 bytes of input keying material.
Result<PrivateKey> DeriveKeyPair(std::string_view ikm);

}  // namespace corvane::hpke
