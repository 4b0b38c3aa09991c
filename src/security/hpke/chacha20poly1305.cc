#include "security/hpke/chacha20poly1305.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace corvane::hpke {

const Error ErrAeadOpen = Error::New("chacha20poly1305: message authentication failed");

namespace {

const unsigned char* U8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U8(char* p) { return reinterpret_cast<unsigned char*>(p); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The EVP interfaces take int lengths; refusing larger inputs keeps the casts exact.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// The cipher, fetched once: EVP_chacha20_poly1305() makes every context set-up look the
// algorithm up again by name. Never freed; it holds no key. Null when unavailable.
const EVP_CIPHER* Cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

}  // namespace

// Each direction's context is set up on its first use: most Aeads only seal (a request) or
// only open (a reply). The key is kept for that until the Aead is dropped.
struct Aead::State {
  SecretBytes Key;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> Enc;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> Dec;

  // The context of one direction, set up with the key; null when that fails.
  EVP_CIPHER_CTX* Get(bool encrypt) {
    auto& ctx = encrypt ? Enc : Dec;
    if (!ctx) {
      std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> fresh(EVP_CIPHER_CTX_new());
      if (!fresh || Cipher() == nullptr ||
          EVP_CipherInit_ex(fresh.get(), Cipher(), nullptr, Key.U8(), nullptr, encrypt ? 1 : 0) !=
              1) {
        return nullptr;
      }
      ctx = std::move(fresh);
    }
    return ctx.get();
  }
};

Aead::Aead(std::unique_ptr<State> state) : state_(std::move(state)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
// EVP_CIPHER_CTX_free cleanses the expanded key schedule; the key wipes itself.
Aead::~Aead() = default;

Result<Aead> Aead::New(std::string_view key) {
  if (key.size() != kKeySize) {
    return Fail(Error::New("chacha20poly1305: key must be 32 bytes"));
  }
  if (Cipher() == nullptr) {
    return Fail(Error::New("chacha20poly1305: cipher set-up failed"));
  }
  auto state = std::make_unique<State>();
  state->Key = SecretBytes(key);
  return Aead(std::move(state));
}

Error Aead::SealTo(std::string_view nonce, std::string_view aad, std::string_view plaintext,
                   std::span<char> out) {
  if (nonce.size() != kNonceSize) {
    return Error::New("chacha20poly1305: nonce must be 12 bytes");
  }
  if (out.size() != plaintext.size() + kTagSize || !FitsInt(out.size()) || !FitsInt(aad.size())) {
    return Error::New("chacha20poly1305: bad buffer size");
  }
  EVP_CIPHER_CTX* ctx = state_->Get(true);
  if (ctx == nullptr) {
    return Error::New("chacha20poly1305: cipher set-up failed");
  }
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, U8(nonce.data())) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, U8(aad.data()), static_cast<int>(aad.size())) != 1)) {
    return Error::New("chacha20poly1305: seal failed");
  }
  int n = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx, U8(out.data()), &n, U8(plaintext.data()),
                                              static_cast<int>(plaintext.size())) != 1) {
    return Error::New("chacha20poly1305: seal failed");
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx, U8(out.data()) + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    return Error::New("chacha20poly1305: seal failed");
  }
  return {};
}

Result<std::string> Aead::Seal(std::string_view nonce, std::string_view aad,
                               std::string_view plaintext) {
  std::string out(plaintext.size() + kTagSize, '\0');
  if (Error err = SealTo(nonce, aad, plaintext, out); err) {
    return Fail(err);
  }
  return out;
}

bool Aead::OpenTo(std::string_view nonce, std::string_view aad, std::string_view ciphertext,
                  std::span<char> out) {
  if (nonce.size() != kNonceSize || ciphertext.size() < kTagSize ||
      out.size() != ciphertext.size() - kTagSize || !FitsInt(ciphertext.size()) ||
      !FitsInt(aad.size())) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = state_->Get(false);
  if (ctx == nullptr) {
    if (!out.empty()) {
      std::memset(out.data(), 0, out.size());
    }
    return false;
  }
  std::size_t body = ciphertext.size() - kTagSize;
  // The tag is copied first: out may alias ciphertext, and decryption overwrites it.
  unsigned char tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + body, kTagSize);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, U8(nonce.data())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, U8(aad.data()),
                                              static_cast<int>(aad.size())) == 1);
  int n = 0;
  if (ok && body > 0) {
    ok = EVP_DecryptUpdate(ctx, U8(out.data()), &n, U8(ciphertext.data()),
                           static_cast<int>(body)) == 1;
  }
  int fin = 0;
  if (ok) {
    ok = EVP_DecryptFinal_ex(ctx, U8(out.data()) + n, &fin) == 1;
  }
  if (!ok && !out.empty()) {
    std::memset(out.data(), 0, out.size());
  }
  return ok;
}

Result<std::string> Aead::Open(std::string_view nonce, std::string_view aad,
                               std::string_view ciphertext) {
  if (ciphertext.size() < kTagSize) {
    return Fail(ErrAeadOpen);
  }
  std::string out(ciphertext.size() - kTagSize, '\0');
  if (!OpenTo(nonce, aad, ciphertext, out)) {
    return Fail(ErrAeadOpen);
  }
  return out;
}

}  // namespace corvane::hpke
