#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "security/hpke/secret.h"

namespace corvane::hpke {

// ChaCha20-Poly1305 (RFC 8439) with a fixed 32-byte key.
//
// One cipher context per direction is set up with the key on its first use and reused for every
// call after, so a long stream of small messages costs no per-message set-up. Not thread-safe:
// one Aead belongs to one request (or one HPKE context) and is used from one thread at a time.
// The key is wiped when the Aead is dropped.
class Aead {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // Fails when key is not 32 bytes or the cipher is unavailable.
  static Result<Aead> New(std::string_view key);

  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Encrypts plaintext into out, which must hold plaintext.size() + kTagSize bytes; out may
  // be the same memory as plaintext (not otherwise overlapping). nonce must be 12 bytes.
  Error SealTo(std::string_view nonce, std::string_view aad, std::string_view plaintext,
               std::span<char> out);
  Result<std::string> Seal(std::string_view nonce, std::string_view aad,
                           std::string_view plaintext);

  // Decrypts and authenticates ciphertext (tag included) into out, which must hold
  // ciphertext.size() - kTagSize bytes; out may be the same memory as ciphertext. Returns
  // false when the message does not authenticate (or the sizes are wrong); out then holds
  // no plaintext (it is zeroed), so nothing unauthenticated can leak to a caller that
  // ignores the result.
  bool OpenTo(std::string_view nonce, std::string_view aad, std::string_view ciphertext,
              std::span<char> out);
  // The plaintext, or an error that says only that the message did not open.
  Result<std::string> Open(std::string_view nonce, std::string_view aad,
                           std::string_view ciphertext);

 private:
  struct State;
  explicit Aead(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The error Aead::Open returns; it carries no detail on purpose.
extern const Error ErrAeadOpen;

}  // namespace corvane::hpke
