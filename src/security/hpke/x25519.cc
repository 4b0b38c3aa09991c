#include "security/hpke/x25519.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/os.h"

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

PkeyCtxPtr NewImportContext() {
  PkeyCtxPtr c(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  if (c && EVP_PKEY_fromdata_init(c.get()) != 1) {
    c.reset();
  }
  return c;
}

// A key import context, set up once per thread: looking the algorithm up by name costs about
// as much as the import itself, and one context must not be shared between threads. On
// Windows a thread's C++ thread_local objects are destroyed by a thread-exit callback that
// may run after OpenSSL's own has cleaned up the thread's state, and freeing a context then
// reads freed memory (seen as a crash at thread exit in one run of five); there each import
// makes a context of its own, held by `scratch`.
EVP_PKEY_CTX* ImportContext(PkeyCtxPtr& scratch) {
  if constexpr (os::kSystem == os::System::kWindows) {
    scratch = NewImportContext();
    return scratch.get();
  } else {
    thread_local const PkeyCtxPtr ctx = NewImportContext();
    return ctx.get();
  }
}

// A public key from its 32 raw bytes, through the thread's import context: the platform's
// EVP_PKEY_new_raw_public_key looks the algorithm up by name on every call, which costs more
// than the import (a gateway imports one for every request it opens). Null when refused.
PkeyPtr NewRawPublic(const unsigned char* raw) {
  PkeyCtxPtr scratch;
  if (EVP_PKEY_CTX* ctx = ImportContext(scratch)) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(raw),
                                          kX25519KeySize),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
      return PkeyPtr(pkey);
    }
  }
  return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw, kX25519KeySize));
}

// The base point, u = 9 (RFC 7748 section 4.1): the public key of a scalar is its agreement
// with this point. Made once and never freed; it is read-only and holds nothing secret.
EVP_PKEY* BasePoint() {
  static EVP_PKEY* const base = [] {
    unsigned char nine[kX25519KeySize] = {9};
    return NewRawPublic(nine).release();
  }();
  return base;
}

// A private key whose public half is given, not computed: the platform's own computation of it
// in OpenSSL 3.0 is a slower scalar multiplication than an agreement, and the caller computes
// it as one instead. Null when the platform refuses the key.
PkeyPtr ImportPrivate(const unsigned char* scalar, const unsigned char* pub) {
  PkeyCtxPtr scratch;
  EVP_PKEY_CTX* ctx = ImportContext(scratch);
  if (ctx == nullptr) {
    return nullptr;
  }
  // OSSL_PARAM takes non-const pointers; the import only reads them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                        const_cast<unsigned char*>(scalar), kX25519KeySize),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(pub),
                                        kX25519KeySize),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1) {
    return nullptr;
  }
  return PkeyPtr(pkey);
}

enum class DeriveStatus { kOk, kSetupFailed, kZero };

// The X25519 agreement of own's scalar with peer, written to out (32 bytes). Only the scalar
// of own is read.
DeriveStatus Derive(EVP_PKEY* own, EVP_PKEY* peer, unsigned char* out) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1) {
    return DeriveStatus::kSetupFailed;
  }
  std::size_t len = kX25519KeySize;
  // OpenSSL 3.0 fails derive for exactly one reason once the keys are set: an all-zero
  // result. The explicit test below keeps that guarantee independent of the library version.
  if (EVP_PKEY_derive(ctx.get(), out, &len) != 1) {
    return DeriveStatus::kZero;
  }
  if (len != kX25519KeySize) {
    return DeriveStatus::kSetupFailed;
  }
  static const unsigned char kZeros[kX25519KeySize] = {};
  if (CRYPTO_memcmp(out, kZeros, kX25519KeySize) == 0) {
    return DeriveStatus::kZero;
  }
  return DeriveStatus::kOk;
}

}  // namespace

struct PublicKey::Handle {
  PkeyPtr PKey;
};

struct PrivateKey::Handle {
  PkeyPtr PKey;
};

Result<PublicKey> PublicKey::FromBytes(std::string_view raw) {
  if (raw.size() != kX25519KeySize) {
    return Fail(Error::New("x25519: public key must be 32 bytes"));
  }
  auto handle = std::make_shared<Handle>();
  handle->PKey = NewRawPublic(U8(raw.data()));
  if (!handle->PKey) {
    return Fail(Error::New("x25519: the platform refused the public key"));
  }
  return PublicKey(std::string(raw), std::move(handle));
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
  const unsigned char* scalar = U8(raw.data());
  std::string pub(kX25519KeySize, '\0');
  auto* pub_u8 = reinterpret_cast<unsigned char*>(pub.data());
  auto handle = std::make_unique<Handle>();
  // The public key is the agreement with the base point. The scalar is first imported with a
  // placeholder public half (an agreement reads only the scalar), then again with the real one,
  // so that the kept key is consistent.
  static const unsigned char kPlaceholder[kX25519KeySize] = {};
  if (PkeyPtr scratch = ImportPrivate(scalar, kPlaceholder)) {
    if (Derive(scratch.get(), BasePoint(), pub_u8) == DeriveStatus::kOk) {
      handle->PKey = ImportPrivate(scalar, pub_u8);
    }
  }
  if (!handle->PKey) {
    // A platform that refuses the import above still gets the key the ordinary way.
    handle->PKey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, raw.size()));
    std::size_t len = pub.size();
    if (!handle->PKey) {
      return Fail(Error::New("x25519: the platform refused the private key"));
    }
    if (EVP_PKEY_get_raw_public_key(handle->PKey.get(), pub_u8, &len) != 1 ||
        len != kX25519KeySize) {
      return Fail(Error::New("x25519: could not compute the public key"));
    }
  }
  return PrivateKey(SecretBytes(raw), PublicKey(std::move(pub)), std::move(handle));
}

Result<PrivateKey> PrivateKey::Generate() {
  SecretBytes raw(kX25519KeySize);
  if (RAND_bytes(raw.U8(), static_cast<int>(raw.size())) != 1) {
    return Fail(Error::New("x25519: the random source failed"));
  }
  return FromBytes(raw.View());
}

Result<SecretBytes> PrivateKey::DH(const PublicKey& peer) const {
  PkeyPtr parsed;
  EVP_PKEY* peer_key = nullptr;
  if (peer.handle_) {
    peer_key = peer.handle_->PKey.get();
  } else {
    parsed = NewRawPublic(U8(peer.Bytes().data()));
    peer_key = parsed.get();
  }
  if (peer_key == nullptr) {
    return Fail(Error::New("x25519: key agreement set-up failed"));
  }
  SecretBytes shared(kX25519KeySize);
  switch (Derive(handle_->PKey.get(), peer_key, shared.U8())) {
    case DeriveStatus::kOk:
      return shared;
    case DeriveStatus::kZero:
      return Fail(ErrZeroSharedSecret);
    case DeriveStatus::kSetupFailed:
      break;
  }
  return Fail(Error::New("x25519: key agreement set-up failed"));
}

}  // namespace corvane::hpke
