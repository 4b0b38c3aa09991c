// The Windows key store: the Credential Manager behind the one key-store interface, for real.

#include <gtest/gtest.h>

#include "client/config/credential_manager_keychain.h"
#include "client/config/key_store.h"
#include "client/config/system_keychain.h"
#include "platform/credentials.h"

namespace corvane::config {
namespace {

using namespace std::chrono_literals;

// A test account of its own, removed before and after so that runs do not meet.
class CredentialManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Remove(); }
  void TearDown() override { Remove(); }
  void Remove() { (void)credentials::Delete(CredentialManagerKeychain::TargetFor(kAccount)); }

  static constexpr std::string_view kAccount = "https://credential-test.example/v1";
};

TEST_F(CredentialManagerTest, StoresReplacesAndLoadsTheKeyByItsAddress) {
  CredentialManagerKeychain store;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ASSERT_FALSE(store.Store(ctx, kAccount, "sk-first"));
  ASSERT_FALSE(store.Store(ctx, kAccount, "sk-second \xc3\xa9"));
  auto key = store.Load(ctx, kAccount);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, "sk-second \xc3\xa9");
  // The system store the factory gives on Windows is this one.
  auto system = NewKeyStore(KeyStoreKind::kKeychain, KeyStoreSetup{});
  auto again = system->Load(ctx, kAccount);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "sk-second \xc3\xa9");
  cancel();
}

TEST_F(CredentialManagerTest, NoEntryAndAnExpiredDeadlineAreTheirOwnFailures) {
  CredentialManagerKeychain store;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto missing = store.Load(ctx, kAccount);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrKeychainNoEntry)) << missing.error().Message();
  cancel();

  auto [expired, release] = WithTimeout(Context::Background(), 0s);
  Error err = store.Store(expired, kAccount, "sk-late");
  EXPECT_TRUE(Is(err, ErrKeychainStoreUnavailable)) << err.Message();
  EXPECT_EQ(err.Message(), ErrKeychainStoreUnavailable.Message());
  auto late = store.Load(expired, kAccount);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrKeychainUnavailable));
  release();
  // Nothing was written past the deadline.
  EXPECT_TRUE(Is(credentials::Read(CredentialManagerKeychain::TargetFor(kAccount)).error(),
                 credentials::ErrCredentialNotFound));
}

}  // namespace
}  // namespace corvane::config
