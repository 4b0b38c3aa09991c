#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "client/config/keychain.h"

namespace corvane::config {

// The key file of the settings directory ("api_key"): the key's text as a private 0600 file,
// unencrypted on disk, chosen by the user explicitly. It holds one key whatever the account;
// the settings name the one address it belongs to. Load returns the text with surrounding
// white space removed; both calls go through the private-file rules and ignore ctx (a local
// file read is not a wait).
class FileKeychain : public Keychain {
 public:
  explicit FileKeychain(std::string dir) : dir_(std::move(dir)) {}

  Result<std::string> Load(const Context& ctx, std::string_view account) override;
  Error Store(const Context& ctx, std::string_view account, std::string_view secret) override;

 private:
  std::string dir_;
};

inline constexpr std::string_view kKeyFile = "api_key";

}  // namespace corvane::config
