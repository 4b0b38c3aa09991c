#include "client/config/key_store.h"

#include <array>
#include <cstdlib>

#include "client/config/environment_keychain.h"
#include "client/config/file_keychain.h"
#include "client/config/system_keychain.h"

namespace corvane::config {
namespace {

std::shared_ptr<Keychain> MakeSystem(const KeyStoreSetup& setup) {
  if (setup.System) {
    return setup.System;
  }
  return std::make_shared<SystemKeychain>();
}

std::shared_ptr<Keychain> MakeFile(const KeyStoreSetup& setup) {
  return std::make_shared<FileKeychain>(setup.ConfigDir);
}

std::shared_ptr<Keychain> MakeEnvironment(const KeyStoreSetup& setup) {
  return std::make_shared<EnvironmentKeychain>(setup.Getenv);
}

constexpr std::array kKinds = {
    KeyStoreKindInfo{.Kind = KeyStoreKind::kKeychain,
                     .Name = "keychain",
                     .KeepsKey = true,
                     .ReadBack = true,
                     .Warning = {},
                     .make = MakeSystem},
    KeyStoreKindInfo{.Kind = KeyStoreKind::kFile,
                     .Name = "file",
                     .KeepsKey = true,
                     .ReadBack = false,
                     .Warning = "API key file store selected (0600, unencrypted on disk)",
                     .make = MakeFile},
    KeyStoreKindInfo{.Kind = KeyStoreKind::kEnv,
                     .Name = "env",
                     .KeepsKey = false,
                     .ReadBack = false,
                     .Warning = {},
                     .make = MakeEnvironment},
};

}  // namespace

std::span<const KeyStoreKindInfo> KeyStoreKinds() { return kKinds; }

const KeyStoreKindInfo& InfoOf(KeyStoreKind kind) {
  for (const KeyStoreKindInfo& info : kKinds) {
    if (info.Kind == kind) {
      return info;
    }
  }
  // Every enumerator has its row (the key-store tests check it); a value cast from outside
  // the enumeration is a programming error.
  std::abort();
}

std::optional<KeyStoreKind> ParseKeyStoreKind(std::string_view name) {
  for (const KeyStoreKindInfo& info : kKinds) {
    if (info.Name == name) {
      return info.Kind;
    }
  }
  return std::nullopt;
}

std::string_view NameOf(KeyStoreKind kind) { return InfoOf(kind).Name; }

std::shared_ptr<Keychain> NewKeyStore(KeyStoreKind kind, const KeyStoreSetup& setup) {
  return InfoOf(kind).make(setup);
}

}  // namespace corvane::config
