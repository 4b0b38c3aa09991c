#pragma once

#include <string>
#include <string_view>

#include "client/config/keychain.h"

namespace corvane::config {

// The Windows Credential Manager: one generic credential per account, named "corvane:" and the
// account (the normal-form API base URL), with the user name "corvane" and the comment
// "corvane API key", persisted for this user on this machine (it does not roam). The secret is
// the key's bytes; it is never in a command line, the environment or a message. The calls are
// local and short and cannot be interrupted, so the deadline is checked before each and after
// it: a call that ends past the deadline counts as not answered in time. Where the store cannot
// be used (no credential store for the logon, or not Windows), Load fails with
// ErrKeychainUnavailable and Store with ErrKeychainStoreUnavailable. Stateless.
class CredentialManagerKeychain : public Keychain {
 public:
  Result<std::string> Load(const Context& ctx, std::string_view account) override;
  Error Store(const Context& ctx, std::string_view account, std::string_view secret) override;

  // The credential's target name for account.
  static std::string TargetFor(std::string_view account);
};

}  // namespace corvane::config
