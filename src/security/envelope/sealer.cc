/*
 * Validates a published gateway key and seals request bodies to it. NewSealer checks the key
 * record, decodes the key, turns the hex key id into raw bytes and starts an encapsulation pool,
 * all packed into one immutable State that every copy of the Sealer shares. Seal and
 * SealWithEphemeralForTest both go through SealImpl. SealImpl checks the body size and target,
 * then builds an HPKE sender context from either a pooled encapsulation or a given ephemeral key.
 * It then writes version, raw key id, encapsulated key and ciphertext into one buffer, and exports
 * the reply key into the returned Opener.
 */
#include "security/envelope/sealer.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/text.h"
#include "security/envelope/base64url.h"
#include "security/envelope/wire.h"
#include "security/hpke/encapsulation_pool.h"
#include "security/hpke/hpke.h"

namespace corvane::envelope {

namespace {
// Enough for a burst of requests while the maker catches up; one is about a hundred bytes.
constexpr std::size_t kEncapsulationsAhead = 16;
}  // namespace

struct Sealer::State {
  hpke::PublicKey PK;
  KeyInfo Info;
  // The key id as raw bytes, written after the version byte of every sealed request.
  std::string KIDRaw;  // 8 bytes
  // Shared by every copy of the sealer; its thread stops with the last of them.
  std::unique_ptr<hpke::EncapsulationPool> Ahead;
};

Result<Sealer> NewSealer(const KeyInfo& info) {
  if (info.Suite != kSuite) {
    return Fail(Error::New(fmt::format("envelope: unsupported suite {} (want {})",
                                       text::Quote(info.Suite), text::Quote(kSuite))));
  }
  std::string_view encoded = info.PublicKey;
  // Stripping trailing "=" lets both padded and unpadded base64url through the same decoder.
  while (!encoded.empty() && encoded.back() == '=') {
    encoded.remove_suffix(1);
  }
  auto raw = Base64URLDecode(encoded);
  if (!raw || raw->size() != 32) {
    return Fail(Error::New("envelope: public_key is not a base64url X25519 public key"));
  }
  // Exact string equality, so the hex decoding below can assume lower-case digits.
  if (KIDOf(*raw) != info.KID) {
    return Fail(Error::New("envelope: kid does not match the public key"));
  }
  std::string fingerprint = FingerprintOf(*raw);
  // An empty fingerprint skips the check; the computed one is stored in the canonical info either
  // way.
  if (!info.Fingerprint.empty() && info.Fingerprint != fingerprint) {
    return Fail(Error::New("envelope: fingerprint does not match the public key"));
  }
  auto pk = hpke::PublicKey::FromBytes(*raw);
  if (!pk) {
    return Fail(Error::Wrap("envelope: public key: " + pk.error().Message(), pk.error()));
  }
  KeyInfo canonical = info;
  canonical.PublicKey = Base64URLEncode(*raw);
  canonical.Fingerprint = fingerprint;
  // The key id was checked equal to KIDOf(raw), so it is 16 lower-case hex digits.
  std::string kid_raw;
  // Each pair of hex digits becomes one byte, e.g. "3f" gives 0x3f; nibble maps only '0'-'9' and
  // 'a'-'f' correctly, which the key id check guarantees.
  for (std::size_t i = 0; i < kKIDSize; ++i) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    kid_raw.push_back(
        static_cast<char>(nibble(info.KID[2 * i]) << 4 | nibble(info.KID[2 * i + 1])));
  }
  auto ahead = std::make_unique<hpke::EncapsulationPool>(*pk, kEncapsulationsAhead);
  auto state = std::make_shared<Sealer::State>(
      Sealer::State{std::move(*pk), std::move(canonical), std::move(kid_raw), std::move(ahead)});
  return Sealer(std::move(state));
}

KeyInfo Sealer::Info() const { return state_->Info; }

std::size_t Sealer::ReadyAhead() const { return state_->Ahead->Ready(); }

Result<Sealed> Sealer::Seal(std::string_view method, std::string_view path, std::string_view body,
                            SizeClass size) const {
  return SealImpl(method, path, body, size, {});
}

Result<Sealed> Sealer::SealWithEphemeralForTest(std::string_view method, std::string_view path,
                                                std::string_view body,
                                                std::string_view ephemeral_key) const {
  // An empty key would make SealImpl take a pooled encapsulation instead, so it is refused here.
  if (ephemeral_key.empty()) {
    return Fail(Error::New("envelope: no ephemeral key given"));
  }
  return SealImpl(method, path, body, SizeClass::kStandard, ephemeral_key);
}

Result<Sealed> Sealer::SealImpl(std::string_view method, std::string_view path,
                                std::string_view body, SizeClass size,
                                std::string_view ephemeral_key) const {
  // The size limit is checked first, before any key work is done.
  const std::size_t limit = MaxPlaintext(size);
  if (body.size() > limit) {
    return Fail(Error::New(
        fmt::format("envelope: body of {} bytes is larger than {}", body.size(), limit)));
  }
  // The path must be absolute because it goes into the AAD.
  if (method.empty() || path.empty() || path.front() != '/') {
    return Fail(Error::New("envelope: Seal needs a method and an absolute URL path"));
  }
  auto wrap = [](const Error& err) { return Fail(Error::Wrap("envelope: " + err.Message(), err)); };
  const State& st = *state_;
  // The HPKE info takes the hex key id, not KIDRaw.
  std::string info = RequestInfo(st.Info.KID);
  Result<hpke::SenderContext> sender = [&]() -> Result<hpke::SenderContext> {
    // An empty ephemeral_key selects the normal path through the pool.
    if (ephemeral_key.empty()) {
      auto encapsulation = st.Ahead->Take();
      if (!encapsulation) {
        return Fail(encapsulation.error());
      }
      return hpke::SetupBaseSFrom(std::move(*encapsulation), info);
    }
    auto skE = hpke::PrivateKey::FromBytes(ephemeral_key);
    if (!skE) {
      return Fail(skE.error());
    }
    return hpke::SetupBaseSWithEphemeral(st.PK, info, *skE);
  }();
  if (!sender) {
    return wrap(sender.error());
  }

  // One buffer of the final size for the sealed body, one of P bytes for the padded
  // plaintext (wiped afterwards: it is the request in clear).
  const std::size_t padded_size = BodySize(body.size());
  hpke::SecretBytes padded(padded_size);
  std::memcpy(padded.data(), body.data(), body.size());
  // The 0x80 marker directly follows the body; it always fits because BodySize(n) is at least n +
  // 1.
  padded.data()[body.size()] = static_cast<char>(0x80);

  std::string out(padded_size + kRequestOverhead, '\0');
  out[0] = kFormatVersion;
  std::memcpy(out.data() + 1, st.KIDRaw.data(), kKIDSize);
  std::memcpy(out.data() + kEncOffset, sender->Enc.data(), sender->Enc.size());
  // Ciphertext and tag are written straight into out after the encapsulated key; SealTo requires
  // the span to be exactly the plaintext size plus kTagSize.
  Error err = sender->Context.SealTo(
      RequestAAD(method, path), padded.View(),
      std::span<char>(out.data() + kCiphertextOffset, padded_size + kTagSize));
  if (err) {
    return wrap(err);
  }
  // The reply key is exported from this request's own context, so only this Opener can open its
  // answer.
  auto reply_key = sender->Context.Export(kReplyExportContext, kReplyKeySize);
  if (!reply_key) {
    return wrap(reply_key.error());
  }
  http::Header header;
  header.Set(kHeaderContentType, std::string(kSealedMediaType));
  header.Set(kHeaderAccept, std::string(kRequestAccept));
  return Sealed{std::move(out), std::move(header), Opener(std::move(*reply_key))};
}

}  // namespace corvane::envelope
