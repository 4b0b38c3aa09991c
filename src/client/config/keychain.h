#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace corvane::config {

// "OS keychain unavailable": no key store the program can use (Load).
extern const Error ErrKeychainUnavailable;
// The same failure from Store, with advice; Is(err, ErrKeychainUnavailable) holds for it too.
extern const Error ErrKeychainStoreUnavailable;
// The key store works but holds no secret for the account.
extern const Error ErrKeychainNoEntry;

// A store of one secret per account. The account is the normal-form API base URL, so there is
// one API key per API address. Every call ends when ctx ends; callers give it a deadline.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret stored for account, byte for byte as stored.
  virtual Result<std::string> Load(const Context& ctx, std::string_view account) = 0;
  // Stores secret for account, replacing any earlier one.
  virtual Error Store(const Context& ctx, std::string_view account, std::string_view secret) = 0;
};

// The operating system's key store. On Linux it is the Secret Service, reached through the
// secret-tool helper: entries are labelled "corvane API key" and found by the attributes
// service=corvane and account=<account>. The secret travels through the helper's standard
// input and output, never its command line. The helper is killed when ctx ends. Without the
// helper, a session bus or an unlocked collection, Load fails with ErrKeychainUnavailable and
// Store with ErrKeychainStoreUnavailable; other systems always fail so. Stateless.
class SystemKeychain : public Keychain {
 public:
  SystemKeychain() = default;
  // The helper to run instead of "secret-tool" from PATH: a name looked up in PATH, or a path.
  explicit SystemKeychain(std::string helper) : helper_(std::move(helper)) {}

  Result<std::string> Load(const Context& ctx, std::string_view account) override;
  Error Store(const Context& ctx, std::string_view account, std::string_view secret) override;

 private:
  std::string helper_ = "secret-tool";
};

}  // namespace corvane::config
