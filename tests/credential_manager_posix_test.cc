// Where there is no Credential Manager, its key store fails as an unavailable system store.

#include <gtest/gtest.h>

#include "client/config/credential_manager_keychain.h"

namespace corvane::config {
namespace {

TEST(CredentialManagerElsewhere, FailsAsAnUnavailableKeyStore) {
  CredentialManagerKeychain store;
  auto key = store.Load(Context::Background(), "https://gw.example/v1");
  ASSERT_FALSE(key);
  EXPECT_TRUE(Is(key.error(), ErrKeychainUnavailable));
  EXPECT_EQ(key.error().Message(), ErrKeychainUnavailable.Message());
  Error err = store.Store(Context::Background(), "https://gw.example/v1", "sk-x");
  EXPECT_TRUE(Is(err, ErrKeychainStoreUnavailable));
  EXPECT_EQ(err.Message(), ErrKeychainStoreUnavailable.Message());
}

}  // namespace
}  // namespace corvane::config
