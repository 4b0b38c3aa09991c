#include "client/config/key_store.h"

#include <array>
#include <cstdlib>

#include "client/config/environment_keychain.h"
#include "client/config/file_keychain.h"
#include "client/config/system_keychain.h"

namespace corvane::config {
namespace {

std::shared_ptr<Keychain> MakeSystem(const KeyStoreSetup& setup) {
  if (setup.system) {
    return setup.system;
  }
  return std::make_shared<SystemKeychain>();
}

std::shared_ptr<Keychain> MakeFile(const KeyStoreSetup& setup) {
  return std::make_shared<FileKeychain>(setup.config_dir);
}

std::shared_ptr<Keychain> MakeEnvironment(const KeyStoreSetup& setup) {
  return std::make_shared<EnvironmentKeychain>(setup.getenv);
}

constexpr std::array kKinds = {
    KeyStoreKindInfo{.kind = KeyStoreKind::kKeychain,
                     .name = "keychain",
                     .keeps_key = true,
                     .read_back = true,
                     .warning = {},
                     .make = MakeSystem},
    KeyStoreKindInfo{.kind = KeyStoreKind::kFile,
                     .name = "file",
                     .keeps_key = true,
                     .read_back = false,
                     .warning = "API key file store selected (0600, unencrypted on disk)",
                     .make = MakeFile},
    KeyStoreKindInfo{.kind = KeyStoreKind::kEnv,
                     .name = "env",
                     .keeps_key = false,
                     .read_back = false,
                     .warning = {},
                     .make = MakeEnvironment},
};

}  // namespace

std::span<const KeyStoreKindInfo> KeyStoreKinds() { return kKinds; }

const KeyStoreKindInfo& InfoOf(KeyStoreKind kind) {
  for (const KeyStoreKindInfo& info : kKinds) {
    if (info.kind == kind) {
      return info;
    }
  }
  // Every enumerator has its row (the key-store tests check it); a value cast from outside
  // the enumeration is a programming error.
  std::abort();
}

std::optional<KeyStoreKind> ParseKeyStoreKind(std::string_view name) {
  for (const KeyStoreKindInfo& info : kKinds) {
    if (info.name == name) {
      return info.kind;
    }
  }
  return std::nullopt;
}

std::string_view NameOf(KeyStoreKind kind) { return InfoOf(kind).name; }

std::string KeyStoreNames() {
  std::string out;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (i > 0) {
      out += i + 1 == kKinds.size() ? ", or " : ", ";
    }
    out += kKinds[i].name;
  }
  return out;
}

std::shared_ptr<Keychain> NewKeyStore(KeyStoreKind kind, const KeyStoreSetup& setup) {
  return InfoOf(kind).make(setup);
}

}  // namespace corvane::config
