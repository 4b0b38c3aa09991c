#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/config/keychain.h"

namespace corvane::config {

// Where the API key lives, as saved in config.json ("key_store") and chosen with init's
// --key-store. A new place is one value here, its row in KeyStoreKinds and its Keychain class.
enum class KeyStoreKind {
  kKeychain,  // "keychain": the operating system's key store
  kFile,      // "file": the private key file, by the user's explicit choice
  kEnv,       // "env": CORVANE_API_KEY, kept by the user; nothing is saved
};

// What a key store needs to be made; each kind takes what it uses.
struct KeyStoreSetup {
  std::string ConfigDir;             // the private settings directory (the key file)
  std::shared_ptr<Keychain> System;  // stands in for the system's store; null: the real one
  std::function<std::string(std::string_view)> Getenv;  // the run's environment lookup
};

// One kind of key store and what it means to a run.
struct KeyStoreKindInfo {
  KeyStoreKind Kind;
  std::string_view Name;  // in config.json and after --key-store
  // The key stays there between runs, so a run without a key loads it from there.
  bool KeepsKey;
  // init reads a stored key back before it relies on the store.
  bool ReadBack;
  // Said whenever the run's key is kept there (without the "corvane: warning: " prefix).
  std::string_view Warning;
  std::shared_ptr<Keychain> (*make)(const KeyStoreSetup& setup);
};

// Every kind, in the order the help names them.
std::span<const KeyStoreKindInfo> KeyStoreKinds();
const KeyStoreKindInfo& InfoOf(KeyStoreKind kind);

// The kind named name, exactly (no case folding); nullopt for any other text.
std::optional<KeyStoreKind> ParseKeyStoreKind(std::string_view name);
std::string_view NameOf(KeyStoreKind kind);

// The store for kind, made from setup.
std::shared_ptr<Keychain> NewKeyStore(KeyStoreKind kind, const KeyStoreSetup& setup);

}  // namespace corvane::config
