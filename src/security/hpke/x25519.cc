#include "security/hpke/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace corvane::hpke {

const Error ErrZeroSharedSecret =
    Error::New("x25519: the shared secret is zero (low-order public key)");

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

const unsigned char* U8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace

struct PrivateKey::Handle {
  PkeyPtr pkey;
};

Result<PublicKey> PublicKey::FromBytes(std::string_view raw) {
  if (raw.size() != kX25519KeySize) {
    return Fail(Error::New("x25519: public key must be 32 bytes"));
  }
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U8(raw.data()), raw.size()));
  if (!pkey) {
    return Fail(Error::New("x25519: the platform refused the public key"));
  }
  return PublicKey(std::string(raw));
}

PrivateKey::PrivateKey(SecretBytes scalar, PublicKey pub, std::unique_ptr<Handle> handle)
    : scalar_(std::move(scalar)), public_(std::move(pub)), handle_(std::move(handle)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
// EVP_PKEY_free cleanses the key it holds; scalar_ wipes itself.
PrivateKey::~PrivateKey() = default;

Result<PrivateKey> PrivateKey::FromBytes(std::string_view raw) {
  if (raw.size() != kX25519KeySize) {
    return Fail(Error::New("x25519: private key must be 32 bytes"));
  }
  auto handle = std::make_unique<Handle>();
  handle->pkey.reset(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(raw.data()), raw.size()));
  if (!handle->pkey) {
    return Fail(Error::New("x25519: the platform refused the private key"));
  }
  std::string pub(kX25519KeySize, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(handle->pkey.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &len) != 1 ||
      len != kX25519KeySize) {
    return Fail(Error::New("x25519: could not compute the public key"));
  }
  return PrivateKey(SecretBytes(raw), PublicKey(std::move(pub)), std::move(handle));
}

Result<PrivateKey> PrivateKey::Generate() {
  SecretBytes raw(kX25519KeySize);
  if (RAND_bytes(raw.u8(), static_cast<int>(raw.size())) != 1) {
    return Fail(Error::New("x25519: the random source failed"));
  }
  return FromBytes(raw.view());
}

Result<SecretBytes> PrivateKey::DH(const PublicKey& peer) const {
  PkeyPtr peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U8(peer.Bytes().data()),
                                               peer.Bytes().size()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(handle_->pkey.get(), nullptr));
  if (!peer_key || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1) {
    return Fail(Error::New("x25519: key agreement set-up failed"));
  }
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1) {
    return Fail(Error::New("x25519: key agreement set-up failed"));
  }
  SecretBytes shared(kX25519KeySize);
  std::size_t len = shared.size();
  // OpenSSL 3.0 fails derive for exactly one reason once the keys are set: an all-zero
  // result. The explicit test below keeps that guarantee independent of the library version.
  if (EVP_PKEY_derive(ctx.get(), shared.u8(), &len) != 1) {
    return Fail(ErrZeroSharedSecret);
  }
  if (len != kX25519KeySize) {
    return Fail(Error::New("x25519: key agreement failed"));
  }
  static const unsigned char kZeros[kX25519KeySize] = {};
  if (CRYPTO_memcmp(shared.u8(), kZeros, kX25519KeySize) == 0) {
    return Fail(ErrZeroSharedSecret);
  }
  return shared;
}

}  // namespace corvane::hpke
