#include "security/hpke/hpke.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <limits>

namespace corvane::hpke {

namespace {

constexpr std::size_t kHashSize = 32;  // SHA-256
constexpr char kVersionLabel[] = "HPKE-v1";
// suite_id of the KEM ("KEM" || kem_id) and of the whole suite ("HPKE" || kem || kdf || aead).
constexpr std::string_view kKemSuiteID{"KEM\x00\x20", 5};
constexpr std::string_view kHpkeSuiteID{"HPKE\x00\x20\x00\x01\x00\x03", 10};

struct MacFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// An HMAC-SHA256 context with the digest already chosen. Fetching the algorithm and the digest
// costs more than the HMAC of a few dozen bytes, so it is done once per process and every
// HMAC starts from a copy. The template is never used directly, so sharing it between
// threads is safe (EVP_MAC_CTX_dup only reads it).
const EVP_MAC_CTX* HmacTemplate() {
  static const EVP_MAC_CTX* tmpl = [] {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) {
      return static_cast<EVP_MAC_CTX*>(nullptr);
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac.get());
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return tmpl;
}

// HMAC-SHA256 for one key schedule or one export. One context, copied from the template once,
// serves every HMAC of the schedule (a copy costs as much as the HMAC itself); it is freed,
// and with it the state derived from the last key cleansed, when the Hmac is dropped.
class Hmac {
 public:
  Hmac() {
    if (const EVP_MAC_CTX* tmpl = HmacTemplate()) {
      ctx_.reset(EVP_MAC_CTX_dup(tmpl));
    }
  }

  // One HMAC over the concatenation of parts, written to out (32 bytes).
  bool Mac(std::string_view key, std::initializer_list<std::string_view> parts,
           unsigned char* out) {
    // An empty key is the same as 32 zero bytes in HMAC; passing them explicitly avoids
    // relying on how the provider treats a zero-length key.
    static const unsigned char kZeroKey[kHashSize] = {};
    const unsigned char* k =
        key.empty() ? kZeroKey : reinterpret_cast<const unsigned char*>(key.data());
    std::size_t klen = key.empty() ? kHashSize : key.size();
    if (!ctx_ || EVP_MAC_init(ctx_.get(), k, klen, nullptr) != 1) {
      return false;
    }
    for (std::string_view part : parts) {
      if (!part.empty() &&
          EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(part.data()),
                         part.size()) != 1) {
        return false;
      }
    }
    std::size_t len = 0;
    return EVP_MAC_final(ctx_.get(), out, &len, kHashSize) == 1 && len == kHashSize;
  }

 private:
  MacCtxPtr ctx_;
};

// LabeledExtract(salt, label, ikm) = HKDF-Extract(salt, "HPKE-v1" || suite_id || label || ikm).
Result<SecretBytes> LabeledExtract(Hmac& hmac, std::string_view suite_id, std::string_view salt,
                                   std::string_view label, std::string_view ikm) {
  SecretBytes prk(kHashSize);
  if (!hmac.Mac(salt, {kVersionLabel, suite_id, label, ikm}, prk.U8())) {
    return Fail(Error::New("hpke: HKDF-Extract failed"));
  }
  return prk;
}

// LabeledExpand(prk, label, info, L) =
//   HKDF-Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L).
Result<SecretBytes> LabeledExpand(Hmac& hmac, std::string_view suite_id, std::string_view prk,
                                  std::string_view label, std::string_view info,
                                  std::size_t length) {
  if (length == 0 || length > 255 * kHashSize) {
    return Fail(Error::New("hpke: export length out of range"));
  }
  const char l2[2] = {static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
  std::string_view length_prefix(l2, 2);
  SecretBytes out(length);
  unsigned char block[kHashSize];
  std::size_t done = 0;
  for (unsigned counter = 1; done < length; ++counter) {
    const char c = static_cast<char>(counter);
    std::string_view previous = counter == 1
                                    ? std::string_view()
                                    : std::string_view(reinterpret_cast<char*>(block), kHashSize);
    if (!hmac.Mac(prk, {previous, length_prefix, kVersionLabel, suite_id, label, info, {&c, 1}},
                  block)) {
      OPENSSL_cleanse(block, sizeof block);
      return Fail(Error::New("hpke: HKDF-Expand failed"));
    }
    std::size_t take = std::min(kHashSize, length - done);
    std::memcpy(out.data() + done, block, take);
    done += take;
  }
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

// ExtractAndExpand of DHKEM (RFC 9180 section 4.1).
Result<SecretBytes> ExtractAndExpand(Hmac& hmac, std::string_view dh,
                                     std::string_view kem_context) {
  auto prk = LabeledExtract(hmac, kKemSuiteID, "", "eae_prk", dh);
  if (!prk) {
    return Fail(prk.error());
  }
  return LabeledExpand(hmac, kKemSuiteID, prk->View(), "shared_secret", kem_context, kHashSize);
}

// psk_id_hash of mode_base: the extract of the empty psk_id, the same for every schedule.
// Public, so it may be kept. Empty when it could not be computed.
std::string_view PskIDHash() {
  static const std::string hash = [] {
    Hmac hmac;
    auto h = LabeledExtract(hmac, kHpkeSuiteID, "", "psk_id_hash", "");
    return h ? std::string(h->View()) : std::string();
  }();
  return hash;
}

}  // namespace

class ContextAccess {
 public:
  // KeySchedule of RFC 9180 section 5.1 for mode_base (empty psk and psk_id).
  static Result<EncryptionContext> Schedule(Hmac& hmac, SecretBytes shared_secret,
                                            std::string_view info, KeySchedule* record) {
    std::string_view psk_id_hash = PskIDHash();
    if (psk_id_hash.empty()) {
      return Fail(Error::New("hpke: HKDF-Extract failed"));
    }
    auto info_hash = LabeledExtract(hmac, kHpkeSuiteID, "", "info_hash", info);
    if (!info_hash) {
      return Fail(info_hash.error());
    }
    std::string ksc;
    ksc.reserve(1 + 2 * kHashSize);
    ksc.push_back('\0');  // mode_base
    ksc.append(psk_id_hash);
    ksc.append(info_hash->View());
    auto secret = LabeledExtract(hmac, kHpkeSuiteID, shared_secret.View(), "secret", "");
    if (!secret) {
      return Fail(secret.error());
    }
    auto key = LabeledExpand(hmac, kHpkeSuiteID, secret->View(), "key", ksc, Aead::kKeySize);
    auto base_nonce =
        LabeledExpand(hmac, kHpkeSuiteID, secret->View(), "base_nonce", ksc, Aead::kNonceSize);
    auto exporter = LabeledExpand(hmac, kHpkeSuiteID, secret->View(), "exp", ksc, kHashSize);
    if (!key || !base_nonce || !exporter) {
      return Fail(Error::New("hpke: key schedule failed"));
    }
    auto aead = Aead::New(key->View());
    if (!aead) {
      return Fail(aead.error());
    }
    if (record != nullptr) {
      record->SharedSecret = std::move(shared_secret);
      record->KeyScheduleContext = ksc;
      record->Secret = std::move(*secret);
      record->Key = SecretBytes(key->View());
      record->BaseNonce = SecretBytes(base_nonce->View());
      record->ExporterSecret = SecretBytes(exporter->View());
    }
    return EncryptionContext(std::move(*aead), std::move(*base_nonce), std::move(*exporter));
  }
};

EncryptionContext::EncryptionContext(Aead aead, SecretBytes base_nonce, SecretBytes exporter_secret)
    : aead_(std::move(aead)),
      base_nonce_(std::move(base_nonce)),
      exporter_secret_(std::move(exporter_secret)) {}

std::string EncryptionContext::NextNonce() const {
  // base_nonce XOR I2OSP(seq, 12); the sequence number fits the low 8 bytes.
  std::string nonce(base_nonce_.View());
  for (int i = 0; i < 8; ++i) {
    nonce[Aead::kNonceSize - 1 - i] ^= static_cast<char>((seq_ >> (8 * i)) & 0xff);
  }
  return nonce;
}

Error EncryptionContext::SealTo(std::string_view aad, std::string_view pt, std::span<char> out) {
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) {
    return Error::New("hpke: message limit reached");
  }
  std::string nonce = NextNonce();
  Error err = aead_.SealTo(nonce, aad, pt, out);
  OPENSSL_cleanse(nonce.data(), nonce.size());
  if (err) {
    return err;
  }
  ++seq_;
  return {};
}

Result<std::string> EncryptionContext::Seal(std::string_view aad, std::string_view pt) {
  std::string out(pt.size() + Aead::kTagSize, '\0');
  if (Error err = SealTo(aad, pt, out); err) {
    return Fail(err);
  }
  return out;
}

Result<std::string> EncryptionContext::Open(std::string_view aad, std::string_view ct) {
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) {
    return Fail(Error::New("hpke: message limit reached"));
  }
  std::string nonce = NextNonce();
  auto pt = aead_.Open(nonce, aad, ct);
  OPENSSL_cleanse(nonce.data(), nonce.size());
  if (!pt) {
    return Fail(pt.error());
  }
  ++seq_;
  return pt;
}

Result<SecretBytes> EncryptionContext::Export(std::string_view exporter_context,
                                              std::size_t length) const {
  Hmac hmac;
  return LabeledExpand(hmac, kHpkeSuiteID, exporter_secret_.View(), "sec", exporter_context,
                       length);
}

Result<Encapsulation> Encap(const PublicKey& pkR, const PrivateKey& skE) {
  auto dh = skE.DH(pkR);
  if (!dh) {
    return Fail(dh.error());
  }
  std::string enc = skE.Public().Bytes();
  std::string kem_context = enc + pkR.Bytes();
  Hmac hmac;
  auto shared = ExtractAndExpand(hmac, dh->View(), kem_context);
  if (!shared) {
    return Fail(shared.error());
  }
  return Encapsulation{std::move(enc), std::move(*shared)};
}

Result<Encapsulation> Encap(const PublicKey& pkR) {
  auto skE = PrivateKey::Generate();
  if (!skE) {
    return Fail(skE.error());
  }
  return Encap(pkR, *skE);
}

Result<SenderContext> SetupBaseSFrom(Encapsulation encapsulation, std::string_view info,
                                     KeySchedule* schedule) {
  Hmac hmac;
  auto ctx = ContextAccess::Schedule(hmac, std::move(encapsulation.SharedSecret), info, schedule);
  if (!ctx) {
    return Fail(ctx.error());
  }
  return SenderContext{std::move(encapsulation.Enc), std::move(*ctx)};
}

Result<SenderContext> SetupBaseSWithEphemeral(const PublicKey& pkR, std::string_view info,
                                              const PrivateKey& skE, KeySchedule* schedule) {
  auto e = Encap(pkR, skE);
  if (!e) {
    return Fail(e.error());
  }
  return SetupBaseSFrom(std::move(*e), info, schedule);
}

Result<SenderContext> SetupBaseS(const PublicKey& pkR, std::string_view info) {
  auto e = Encap(pkR);
  if (!e) {
    return Fail(e.error());
  }
  return SetupBaseSFrom(std::move(*e), info);
}

Result<EncryptionContext> SetupBaseR(std::string_view enc, const PrivateKey& skR,
                                     std::string_view info, KeySchedule* schedule) {
  if (enc.size() != kEncSize) {
    return Fail(Error::New("hpke: encapsulated key must be 32 bytes"));
  }
  auto pkE = PublicKey::FromBytes(enc);
  if (!pkE) {
    return Fail(pkE.error());
  }
  auto dh = skR.DH(*pkE);
  if (!dh) {
    return Fail(dh.error());
  }
  std::string kem_context = std::string(enc) + skR.Public().Bytes();
  Hmac hmac;
  auto shared = ExtractAndExpand(hmac, dh->View(), kem_context);
  if (!shared) {
    return Fail(shared.error());
  }
  return ContextAccess::Schedule(hmac, std::move(*shared), info, schedule);
}

Result<PrivateKey> DeriveKeyPair(std::string_view ikm) {
  if (ikm.size() < kHashSize) {
    return Fail(Error::New("hpke: DeriveKeyPair needs at least 32 bytes of input"));
  }
  Hmac hmac;
  auto dkp_prk = LabeledExtract(hmac, kKemSuiteID, "", "dkp_prk", ikm);
  if (!dkp_prk) {
    return Fail(dkp_prk.error());
  }
  auto sk = LabeledExpand(hmac, kKemSuiteID, dkp_prk->View(), "sk", "", kX25519KeySize);
  if (!sk) {
    return Fail(sk.error());
  }
  return PrivateKey::FromBytes(sk->View());
}

}  // namespace corvane::hpke
