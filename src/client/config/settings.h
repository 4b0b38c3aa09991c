#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/key_store.h"
#include "platform/error.h"

namespace corvane::config {

extern const Error ErrInvalidConfig;     // "invalid config; run corvane init"
extern const Error ErrUnknownKeyStore;   // "unknown key store; run corvane init"
// Kinds of ErrInvalidConfig that tell the user what is wrong with the file's text.
extern const Error ErrConfigNotJSON;  // not one JSON value (syntax, trailing data, empty)
extern const Error ErrConfigTooDeep;  // JSON nested deeper than the reader follows

inline constexpr std::string_view kConfigFile = "config.json";

// The saved settings, the object of config.json. Members are written in this order.
struct Settings {
  std::int64_t MaxTokens = 0;  // "max_tokens", left out when 0; 0 = the model's default
  std::int64_t Version = 0;    // "version"; always 1 once saved
  std::string BaseURL;         // "base_url": the normal-form API base URL
  bool Tor = false;            // "tor": use the saved SOCKS route
  std::string SOCKS;           // "socks", left out when empty: host:port of the Tor proxy
  // "key_store": where the API key lives. Without saved settings nothing holds a key, as with
  // the environment store.
  KeyStoreKind KeyStore = KeyStoreKind::kEnv;
  std::string Model;           // "model", left out when empty: the default chat model

  bool operator==(const Settings&) const = default;
};

// The settings saved in dir, or nullopt when there is no config.json. The file must be
// private, hold one object with only the known members and nothing after it, and be valid:
// version 1, a base URL, no negative token limit (ErrInvalidConfig) and a known key store
// (ErrUnknownKeyStore). Text that is not JSON fails with ErrConfigNotJSON or
// ErrConfigTooDeep, both kinds of ErrInvalidConfig. Read errors (ErrNotPrivate,
// ErrFileTooLarge, ...) come back unchanged.
Result<std::optional<Settings>> Load(const std::string& dir);

// The settings in the text of a config.json, with every check of Load except the file's.
Result<Settings> Decode(std::string_view text);

// Sets settings.Version to 1 and replaces config.json with it.
Error Save(const std::string& dir, Settings& settings);

// The exact bytes Save writes: two-space indented JSON and one newline.
std::string Encode(const Settings& settings);

}  // namespace corvane::config
