#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "client/config/keychain.h"

namespace corvane::config {

// The Secret Service (the Linux desktop's key store), reached through the secret-tool helper:
// entries are labelled "corvane API key" and found by the attributes service=corvane and
// account=<account>. The secret travels through the helper's standard input and output, never
// its command line. The helper is killed when ctx ends. Without the helper, a session bus or
// an unlocked collection, Load fails with ErrKeychainUnavailable and Store with
// ErrKeychainStoreUnavailable. Stateless.
class SecretServiceKeychain : public Keychain {
 public:
  SecretServiceKeychain() = default;
  // The helper to run instead of "secret-tool" from PATH: a name looked up in PATH, or a path.
  explicit SecretServiceKeychain(std::string helper) : helper_(std::move(helper)) {}

  Result<std::string> Load(const Context& ctx, std::string_view account) override;
  Error Store(const Context& ctx, std::string_view account, std::string_view secret) override;

 private:
  std::string helper_ = "secret-tool";
};

}  // namespace corvane::config
