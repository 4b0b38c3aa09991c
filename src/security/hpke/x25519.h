#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "security/hpke/secret.h"

namespace corvane::hpke {

inline constexpr std::size_t kX25519KeySize = 32;

// An X25519 public key (RFC 7748): 32 raw bytes. Immutable; safe to share between threads.
//
// A key made by FromBytes keeps the platform's form of itself, so that every agreement with it
// (a sealer's gateway key is the peer of every request) skips parsing it again.
class PublicKey {
 public:
  // Fails when raw is not 32 bytes or the platform refuses the key.
  static Result<PublicKey> FromBytes(std::string_view raw);

  const std::string& Bytes() const { return raw_; }

 private:
  friend class PrivateKey;
  struct Handle;
  explicit PublicKey(std::string raw, std::shared_ptr<const Handle> handle = nullptr)
      : raw_(std::move(raw)), handle_(std::move(handle)) {}
  std::string raw_;
  std::shared_ptr<const Handle> handle_;  // null for the public half of a PrivateKey
};

// An X25519 private key with its public key. The scalar is wiped when the key is dropped.
// Immutable after construction; DH may be called from several threads at once.
class PrivateKey {
 public:
  // A fresh key from the platform's secure random source.
  static Result<PrivateKey> Generate();
  // A key from its 32 raw scalar bytes (clamped by X25519 itself).
  static Result<PrivateKey> FromBytes(std::string_view raw);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  const PublicKey& Public() const { return public_; }
  std::string_view Bytes() const { return scalar_.View(); }

  // The X25519 shared value with peer. An all-zero result (a small-order or otherwise
  // degenerate peer key) is refused: it would make the "shared" secret public
  // (RFC 7748 section 6.1, RFC 9180 section 7.1.4).
  Result<SecretBytes> DH(const PublicKey& peer) const;

 private:
  struct Handle;
  PrivateKey(SecretBytes scalar, PublicKey pub, std::unique_ptr<Handle> handle);

  SecretBytes scalar_;
  PublicKey public_;
  std::unique_ptr<Handle> handle_;
};

// Raised when an X25519 agreement gives the all-zero value.
extern const Error ErrZeroSharedSecret;

}  // namespace corvane::hpke
