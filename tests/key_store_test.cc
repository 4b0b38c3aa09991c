#include "client/config/key_store.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "client/config/environment_keychain.h"
#include "client/config/file_keychain.h"
#include "client/config/private_files.h"
#include "client/config/system_keychain.h"
#include "platform/fs.h"
#include "temp_dir.h"

namespace corvane::config {
namespace {

const std::string kAccount = "https://gw.example/v1";

// Stands in for the system's store.
class MemoryKeychain : public Keychain {
 public:
  Result<std::string> Load(const Context&, std::string_view account) override {
    auto it = Secrets.find(std::string(account));
    if (it == Secrets.end()) {
      return Fail(ErrKeychainNoEntry);
    }
    return it->second;
  }
  Error Store(const Context&, std::string_view account, std::string_view secret) override {
    Secrets[std::string(account)] = std::string(secret);
    return {};
  }
  std::map<std::string, std::string> Secrets;
};

TEST(KeyStoreKindTest, NamesParseExactlyAndRoundTrip) {
  std::set<std::string_view> names;
  std::set<KeyStoreKind> kinds;
  for (const KeyStoreKindInfo& info : KeyStoreKinds()) {
    EXPECT_TRUE(names.insert(info.Name).second) << info.Name;
    EXPECT_TRUE(kinds.insert(info.Kind).second) << info.Name;
    EXPECT_EQ(ParseKeyStoreKind(info.Name), info.Kind) << info.Name;
    EXPECT_EQ(NameOf(info.Kind), info.Name);
    EXPECT_NE(info.make, nullptr) << info.Name;
  }
  EXPECT_EQ(names, (std::set<std::string_view>{"keychain", "file", "env"}));
  for (std::string_view other : {"", "Keychain", "FILE", " env", "env ", "vault", "file\n"}) {
    EXPECT_EQ(ParseKeyStoreKind(other), std::nullopt) << other;
  }
}

TEST(KeyStoreFactoryTest, TheSystemKindGivesTheInjectedStoreOrTheSystemOne) {
  auto memory = std::make_shared<MemoryKeychain>();
  EXPECT_EQ(NewKeyStore(KeyStoreKind::kKeychain, {.ConfigDir = {}, .System = memory, .Getenv = {}}),
            memory);
  auto real = NewKeyStore(KeyStoreKind::kKeychain, {});
  EXPECT_NE(dynamic_cast<SystemKeychain*>(real.get()), nullptr);
}

TEST(KeyStoreFactoryTest, TheFileKindKeepsOneTrimmedKeyInAPrivateFile) {
  TempDir tmp;
  const std::string dir = tmp.MakeDir("cfg");
  auto store = NewKeyStore(KeyStoreKind::kFile, {.ConfigDir = dir, .System = {}, .Getenv = {}});
  ASSERT_NE(dynamic_cast<FileKeychain*>(store.get()), nullptr);

  auto missing = store->Load(Context::Background(), kAccount);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error())) << missing.error().Message();

  ASSERT_FALSE(store->Store(Context::Background(), kAccount, " crv_filed\n"));
  EXPECT_EQ(TempDir::ReadFile(dir + "/api_key"), " crv_filed\n");
  EXPECT_EQ(TempDir::Mode(dir + "/api_key"), 0600u);
  // One key whatever the account: the settings say which address it belongs to.
  EXPECT_EQ(store->Load(Context::Background(), "https://other.example/v1").value(), "crv_filed");

  corvane::testing::SetMode(dir + "/api_key", 0644);
  auto unsafe = store->Load(Context::Background(), kAccount);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(Is(unsafe.error(), ErrNotPrivate));
}

TEST(KeyStoreFactoryTest, TheEnvironmentKindSavesNothing) {
  TempDir tmp;
  std::map<std::string, std::string> vars;
  auto lookup = [&vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  auto store =
      NewKeyStore(KeyStoreKind::kEnv, {.ConfigDir = tmp.Path(), .System = {}, .Getenv = lookup});
  ASSERT_NE(dynamic_cast<EnvironmentKeychain*>(store.get()), nullptr);

  auto unset = store->Load(Context::Background(), kAccount);
  ASSERT_FALSE(unset);
  EXPECT_TRUE(Is(unset.error(), ErrNoEnvironmentKey));
  EXPECT_FALSE(store->Store(Context::Background(), kAccount, "crv_kept_elsewhere"));
  EXPECT_TRUE(TempDir::Names(tmp.Path()).empty());

  vars["CORVANE_API_KEY"] = "crv_env";
  EXPECT_EQ(store->Load(Context::Background(), kAccount).value(), "crv_env");
}

}  // namespace
}  // namespace corvane::config
