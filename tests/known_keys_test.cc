// The key pin store: the file it writes, and first use, match, change and damage.

#include "client/known_keys.h"

#include <gtest/gtest.h>

#include "client/client.h"
#include "security/envelope/base64url.h"
#include "security/envelope/sealer.h"
#include "security/envelope/wire.h"
#include "temp_dir.h"

namespace corvane::client {
namespace {

constexpr std::string_view kBase = "https://gw.example/v1";
constexpr std::string_view kOnion =
    "http://abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstu.onion/v1";

// A canonical KeyInfo for a public key made of one repeated byte.
envelope::KeyInfo KeyOf(char fill) {
  const std::string raw(32, fill);
  envelope::KeyInfo info;
  info.KID = envelope::KIDOf(raw);
  info.Suite = std::string(envelope::kSuite);
  info.PublicKey = envelope::Base64URLEncode(raw);
  info.Fingerprint = envelope::FingerprintOf(raw);
  return info;
}

KnownKey PinOf(const envelope::KeyInfo& info, std::int64_t unix_seconds) {
  KnownKey k{info.KID, info.Suite, info.PublicKey, info.Fingerprint, {}};
  k.PinnedAt.Seconds = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
  return k;
}

class KnownKeysTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "known_keys.json"; }
  KnownKeys Store() const { return KnownKeys(Path()); }
  std::string File() const { return TempDir::ReadFile(Path()); }

  TempDir dir_;
};

TEST_F(KnownKeysTest, FirstUseWritesThePrivateFile) {
  auto none = Store().Get(kBase);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  const auto a = KeyOf('a');
  const auto b = KeyOf('b');
  EXPECT_EQ(Store().Check(kBase, false, a).value(), PinStatus::PinNew);
  // Entries come out in ascending order of their base URLs, whatever the order of pinning.
  ASSERT_FALSE(Store().Put(kOnion, PinOf(b, 1765000000)));

  const std::string stamp = File().substr(File().rfind("\"pinned_at\": \"") + 14, 20);
  EXPECT_EQ(File(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"gateways\": {\n"
            "    \"" +
                std::string(kOnion) +
                "\": {\n"
                "      \"kid\": \"" +
                b.KID +
                "\",\n"
                "      \"suite\": \"" +
                b.Suite +
                "\",\n"
                "      \"public_key\": \"" +
                b.PublicKey +
                "\",\n"
                "      \"fingerprint\": \"" +
                b.Fingerprint +
                "\",\n"
                "      \"pinned_at\": \"2025-12-06T05:46:40Z\"\n"
                "    },\n"
                "    \"" +
                std::string(kBase) +
                "\": {\n"
                "      \"kid\": \"" +
                a.KID +
                "\",\n"
                "      \"suite\": \"" +
                a.Suite +
                "\",\n"
                "      \"public_key\": \"" +
                a.PublicKey +
                "\",\n"
                "      \"fingerprint\": \"" +
                a.Fingerprint +
                "\",\n"
                "      \"pinned_at\": \"" +
                stamp +
                "\"\n"
                "    }\n"
                "  }\n"
                "}\n");
  EXPECT_TRUE(timefmt::ParseRFC3339(stamp).has_value()) << stamp;
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(TempDir::Mode(Path()) & 0777, 0600u);

  auto got = Store().Get(kBase);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->KID, a.KID);
}

TEST_F(KnownKeysTest, MatchChangeAndRepin) {
  const auto a = KeyOf('a');
  const auto b = KeyOf('b');
  ASSERT_FALSE(Store().Put(kBase, PinOf(a, 1765000000)));
  const std::string before = File();

  // The same key: a match with or without re-pinning, and the file (and its time) stays.
  EXPECT_EQ(Store().Check(kBase, false, a).value(), PinStatus::PinMatch);
  EXPECT_EQ(Store().Check(kBase, true, a).value(), PinStatus::PinMatch);
  EXPECT_EQ(File(), before);

  auto changed = Store().Check(kBase, false, b);
  ASSERT_FALSE(changed.has_value());
  const auto* mismatch = As<KeyMismatchError>(changed.error());
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Store, Path());
  EXPECT_EQ(mismatch->Got, b);
  EXPECT_EQ(changed.error().Message(),
            "the sealed key of " + std::string(kBase) + " changed: pinned kid " + a.KID +
                " (since 2025-12-06), the gateway now offers kid " + b.KID);
  EXPECT_EQ(File(), before);

  EXPECT_EQ(Store().Check(kBase, true, b).value(), PinStatus::PinReplaced);
  auto now = Store().Get(kBase).value();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->PublicKey, b.PublicKey);
  EXPECT_GT(now->PinnedAt.Seconds.time_since_epoch().count(), 1765000000);
  EXPECT_EQ(now->PinnedAt.Nanos, 0);
}

TEST_F(KnownKeysTest, DamagedPinAndFile) {
  const auto a = KeyOf('a');
  KnownKey wrong = PinOf(a, 1765000000);
  wrong.Fingerprint = std::string(64, '0');
  ASSERT_FALSE(Store().Put(kBase, wrong));

  auto refused = Store().Check(kBase, false, a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("the pin for " + std::string(kBase) + " in " +
                                                    Path() + " is damaged ("))
      << refused.error().Message();
  EXPECT_TRUE(refused.error().Message().ends_with(
      "although it names the key the gateway offers; run `corvane key --repin` to pin that key "
      "again"));
  EXPECT_EQ(Store().Check(kBase, true, a).value(), PinStatus::PinReplaced);
  EXPECT_EQ(Store().Get(kBase).value()->Fingerprint, a.Fingerprint);

  dir_.WriteFile("known_keys.json", "not json");
  const std::string damaged = Path() + " is damaged (";
  EXPECT_TRUE(Store().Get(kBase).error().Message().starts_with(damaged));
  EXPECT_TRUE(Store().Put(kBase, PinOf(a, 1)).Message().starts_with(damaged));
  EXPECT_TRUE(Store().Check(kBase, true, a).error().Message().starts_with(damaged));
  EXPECT_TRUE(Store().Get(kBase).error().Message().ends_with("; fix or delete it"));
  EXPECT_EQ(File(), "not json");

  // An unsafe file is not read.
  dir_.WriteFile("known_keys.json", "{}", 0644);
  EXPECT_TRUE(Store().Get(kBase).error().Message().starts_with("read " + Path() + ": "));
}

TEST_F(KnownKeysTest, OnlyItsOwnFormatIsRead) {
  const auto a = KeyOf('a');
  // Members it does not know are ignored; an empty gateways object is an empty store.
  dir_.WriteFile("known_keys.json", R"({"version":1,"extra":true,"gateways":{}})");
  EXPECT_FALSE(Store().Get(kBase).value().has_value());
  ASSERT_FALSE(Store().Put(kBase, PinOf(a, 0)));
  EXPECT_TRUE(File().starts_with("{\n  \"version\": 1,\n")) << File();

  // A missing settings directory is an empty store too.
  KnownKeys elsewhere(dir_ / "missing/known_keys.json");
  EXPECT_FALSE(elsewhere.Get(kBase).value().has_value());
}

TEST_F(KnownKeysTest, UnknownVersionOrNoGatewaysIsDamagedNeverEmpty) {
  const auto a = KeyOf('a');
  for (const char* doc :
       {R"({"version":-1})", R"({"version":2,"gateways":{}})", R"({"gateways":{}})",
        R"({"version":"1","gateways":{}})", R"({"version":1})", R"({"version":1,"gateways":null})",
        R"({"version":1,"gateways":[]})", "null", "{}"}) {
    SCOPED_TRACE(doc);
    dir_.WriteFile("known_keys.json", doc);
    const std::string damaged = Path() + " is damaged (";
    auto got = Store().Get(kBase);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(damaged)) << got.error().Message();
    // The first-use path must not pin over it: the file stays as it was.
    auto checked = Store().Check(kBase, false, a);
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().Message().starts_with(damaged));
    EXPECT_EQ(File(), doc);
  }
}

TEST_F(KnownKeysTest, PinnedSealerUsesThePinWithoutAsking) {
  // Port 1 on loopback: any request would fail, so success proves nothing was sent.
  auto api = New(
      "http://127.0.0.1:1/v1", "", dir_.Path(), nullptr, "",
      [](std::string_view) { return std::string(); }, "");
  ASSERT_TRUE(api.has_value());
  const auto a = KeyOf('a');
  ASSERT_FALSE((*api)->Pins().Put((*api)->BaseURL(), PinOf(a, 1765000000)));
  auto sealed = (*api)->PinnedSealer(Context::Background());
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(sealed->second, PinStatus::PinMatch);
  EXPECT_EQ(sealed->first.Info().KID, a.KID);

  KnownKey odd = PinOf(a, 1765000000);
  odd.Suite = "X448-unknown";
  ASSERT_FALSE((*api)->Pins().Put((*api)->BaseURL(), odd));
  auto unusable = (*api)->PinnedSealer(Context::Background());
  ASSERT_FALSE(unusable.has_value());
  EXPECT_TRUE(
      unusable.error().Message().starts_with("the pinned key in " + Path() + " is unusable ("))
      << unusable.error().Message();
  EXPECT_TRUE(unusable.error().Message().ends_with("); run `corvane key --repin`"));

  // Without a pin the key is fetched, and a failed fetch says so.
  std::remove(Path().c_str());
  auto fetched = (*api)->PinnedSealer(Context::Background());
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().Message().starts_with("fetch the sealed key: "));
}

// A profile folder's name may hold any character, not only those of the system's code page.
TEST_F(KnownKeysTest, APinIsKeptInASettingsDirectoryOfAnyName) {
  const std::string dir = dir_.MakeDir("\xe6\x97\xa5\xe6\x9c\xac caf\xc3\xa9");
  auto api = New(
      "http://127.0.0.1:1/v1", "", dir, nullptr, "", [](std::string_view) { return std::string(); },
      "");
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ((*api)->Pins().Path(), dir + "/known_keys.json");
  const auto a = KeyOf('a');
  ASSERT_FALSE((*api)->Pins().Put((*api)->BaseURL(), PinOf(a, 1765000000)));
  auto got = (*api)->Pins().Get((*api)->BaseURL());
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->KID, a.KID);
}

}  // namespace
}  // namespace corvane::client
