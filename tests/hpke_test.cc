#include "security/hpke/hpke.h"

#include <gtest/gtest.h>

#include "sealing_testdata.h"

namespace corvane::hpke {
namespace {

using ::corvane::testing::FromHex;
using ::corvane::testing::Str;
using ::corvane::testing::ToHex;

constexpr char kRfcVectors[] = "hpke-rfc9180-x25519-sha256-chacha20poly1305.json";

// The RFC 9180 known answers for our suite: key derivation, the sender's and the recipient's
// key schedule, the first three encryptions and the three exports.
TEST(HpkeTest, ReproducesTheRfcKnownAnswers) {
  CORVANE_LOAD_TESTDATA(v, kRfcVectors);
  ASSERT_EQ(v.at("mode").as_int64(), 0);
  ASSERT_EQ(v.at("kem_id").as_int64(), kKemID);
  ASSERT_EQ(v.at("kdf_id").as_int64(), kKdfID);
  ASSERT_EQ(v.at("aead_id").as_int64(), kAeadID);

  auto skE = DeriveKeyPair(FromHex(Str(v, "ikmE")));
  auto skR = DeriveKeyPair(FromHex(Str(v, "ikmR")));
  ASSERT_TRUE(skE && skR);
  EXPECT_EQ(ToHex(skE->Bytes()), Str(v, "skEm"));
  EXPECT_EQ(ToHex(skE->Public().Bytes()), Str(v, "pkEm"));
  EXPECT_EQ(ToHex(skR->Bytes()), Str(v, "skRm"));
  EXPECT_EQ(ToHex(skR->Public().Bytes()), Str(v, "pkRm"));

  auto pkR = PublicKey::FromBytes(FromHex(Str(v, "pkRm")));
  ASSERT_TRUE(pkR);
  std::string info = FromHex(Str(v, "info"));
  KeySchedule ks;
  auto sender = SetupBaseSWithEphemeral(*pkR, info, *skE, &ks);
  ASSERT_TRUE(sender) << sender.error().Message();
  EXPECT_EQ(ToHex(sender->Enc), Str(v, "enc"));
  EXPECT_EQ(ToHex(ks.SharedSecret.View()), Str(v, "shared_secret"));
  EXPECT_EQ(ToHex(ks.KeyScheduleContext), Str(v, "key_schedule_context"));
  EXPECT_EQ(ToHex(ks.Secret.View()), Str(v, "secret"));
  EXPECT_EQ(ToHex(ks.Key.View()), Str(v, "key"));
  EXPECT_EQ(ToHex(ks.BaseNonce.View()), Str(v, "base_nonce"));
  EXPECT_EQ(ToHex(ks.ExporterSecret.View()), Str(v, "exporter_secret"));

  KeySchedule rks;
  auto receiver = SetupBaseR(sender->Enc, *skR, info, &rks);
  ASSERT_TRUE(receiver) << receiver.error().Message();
  EXPECT_EQ(ToHex(rks.SharedSecret.View()), Str(v, "shared_secret"));

  for (const auto& e : v.at("encryptions").as_array()) {
    SCOPED_TRACE(e.at("sequence_number").as_int64());
    std::string aad = FromHex(Str(e, "aad"));
    std::string pt = FromHex(Str(e, "pt"));
    auto ct = sender->Context.Seal(aad, pt);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ToHex(*ct), Str(e, "ct"));
    auto opened = receiver->Open(aad, *ct);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);
  }
  for (const auto& e : v.at("exports").as_array()) {
    std::string ctx = FromHex(Str(e, "exporter_context"));
    auto len = static_cast<std::size_t>(e.at("L").as_int64());
    auto s = sender->Context.Export(ctx, len);
    auto r = receiver->Export(ctx, len);
    ASSERT_TRUE(s && r);
    EXPECT_EQ(ToHex(s->View()), Str(e, "exported_value"));
    EXPECT_EQ(s->View(), r->View());
  }
}

TEST(HpkeTest, FreshSendersDifferAndOnlyTheRecipientOpens) {
  auto skR = PrivateKey::Generate();
  auto other = PrivateKey::Generate();
  ASSERT_TRUE(skR && other);
  auto a = SetupBaseS(skR->Public(), "info");
  auto b = SetupBaseS(skR->Public(), "info");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Enc, b->Enc);
  auto ct = a->Context.Seal("aad", "hello");
  ASSERT_TRUE(ct);

  auto good = SetupBaseR(a->Enc, *skR, "info");
  ASSERT_TRUE(good);
  // A failed open leaves the sequence number where it was, so the right message still opens.
  EXPECT_FALSE(good->Open("other aad", *ct));
  EXPECT_EQ(good->Sequence(), 0u);
  auto pt = good->Open("aad", *ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, "hello");

  auto wrong_key = SetupBaseR(a->Enc, *other, "info");
  auto wrong_info = SetupBaseR(a->Enc, *skR, "other info");
  ASSERT_TRUE(wrong_key && wrong_info);
  EXPECT_FALSE(wrong_key->Open("aad", *ct));
  EXPECT_FALSE(wrong_info->Open("aad", *ct));
}

TEST(HpkeTest, RefusesMalformedInput) {
  auto skR = PrivateKey::Generate();
  ASSERT_TRUE(skR);
  EXPECT_FALSE(SetupBaseR(std::string(31, 'x'), *skR, ""));
  // A low-order point as encapsulated key gives an all-zero DH result.
  auto zero_enc = SetupBaseR(std::string(32, '\0'), *skR, "");
  ASSERT_FALSE(zero_enc);
  EXPECT_TRUE(Is(zero_enc.error(), ErrZeroSharedSecret));
  auto low_order = PublicKey::FromBytes(std::string(32, '\0'));
  ASSERT_TRUE(low_order);
  auto sender = SetupBaseS(*low_order, "");
  ASSERT_FALSE(sender);
  EXPECT_TRUE(Is(sender.error(), ErrZeroSharedSecret));
  EXPECT_FALSE(PublicKey::FromBytes(std::string(33, 'x')));
  EXPECT_FALSE(DeriveKeyPair(std::string(31, 'x')));
}

// Project Wycheproof X25519: every valid and acceptable case gives the listed shared value,
// except the 31 whose shared value is all zeros, which must be refused.
TEST(HpkeTest, X25519MatchesWycheproof) {
  CORVANE_LOAD_TESTDATA(v, "wycheproof/x25519_test.json");
  int computed = 0;
  int refused = 0;
  for (const auto& group : v.at("testGroups").as_array()) {
    for (const auto& t : group.at("tests").as_array()) {
      SCOPED_TRACE(t.at("tcId").as_int64());
      std::string shared = FromHex(Str(t, "shared"));
      auto sk = PrivateKey::FromBytes(FromHex(Str(t, "private")));
      ASSERT_TRUE(sk);
      auto pk = PublicKey::FromBytes(FromHex(Str(t, "public")));
      ASSERT_TRUE(pk);
      auto got = sk->DH(*pk);
      if (shared == std::string(32, '\0')) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(Is(got.error(), ErrZeroSharedSecret));
        ++refused;
        continue;
      }
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(ToHex(got->View()), Str(t, "shared"));
      ++computed;
    }
  }
  EXPECT_EQ(refused, 31);
  EXPECT_EQ(computed, 264 + 254 - 31);
}

// Project Wycheproof ChaCha20-Poly1305: valid cases seal to ct||tag and open again; invalid
// ones (changed tags, and nonces other than 96 bits) are refused without plaintext.
TEST(HpkeTest, ChaCha20Poly1305MatchesWycheproof) {
  CORVANE_LOAD_TESTDATA(v, "wycheproof/chacha20_poly1305_test.json");
  int valid = 0;
  int invalid = 0;
  for (const auto& group : v.at("testGroups").as_array()) {
    for (const auto& t : group.at("tests").as_array()) {
      SCOPED_TRACE(t.at("tcId").as_int64());
      auto aead = Aead::New(FromHex(Str(t, "key")));
      ASSERT_TRUE(aead);
      std::string iv = FromHex(Str(t, "iv"));
      std::string aad = FromHex(Str(t, "aad"));
      std::string msg = FromHex(Str(t, "msg"));
      std::string sealed = FromHex(Str(t, "ct")) + FromHex(Str(t, "tag"));
      auto opened = aead->Open(iv, aad, sealed);
      if (Str(t, "result") == "valid") {
        auto ct = aead->Seal(iv, aad, msg);
        ASSERT_TRUE(ct);
        EXPECT_EQ(*ct, sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, msg);
        ++valid;
      } else {
        ASSERT_FALSE(opened);
        EXPECT_TRUE(Is(opened.error(), ErrAeadOpen));
        // In place, a refused message leaves no plaintext behind.
        std::string buf = sealed;
        if (buf.size() >= Aead::kTagSize) {
          std::span<char> out(buf.data(), buf.size() - Aead::kTagSize);
          EXPECT_FALSE(aead->OpenTo(iv, aad, buf, out));
          EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), '\0'));
        }
        ++invalid;
      }
    }
  }
  EXPECT_EQ(valid, 256);
  EXPECT_EQ(invalid, 69);
}

}  // namespace
}  // namespace corvane::hpke
