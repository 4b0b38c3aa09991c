#include "client/config/system_keychain.h"

#include "client/config/credential_manager_keychain.h"
#include "client/config/secret_service_keychain.h"
#include "platform/os.h"

namespace corvane::config {
namespace {

// The one place that knows which key store each operating system has: a system with a new
// store gets its backend here.
std::unique_ptr<Keychain> SystemBackend() {
  switch (os::kSystem) {
    case os::System::kLinux:
      return std::make_unique<SecretServiceKeychain>();
    case os::System::kWindows:
      return std::make_unique<CredentialManagerKeychain>();
    default:
      return nullptr;
  }
}

}  // namespace

SystemKeychain::SystemKeychain() : backend_(SystemBackend()) {}

Result<std::string> SystemKeychain::Load(const Context& ctx, std::string_view account) {
  if (!backend_) {
    return Fail(ErrKeychainUnavailable);
  }
  return backend_->Load(ctx, account);
}

Error SystemKeychain::Store(const Context& ctx, std::string_view account, std::string_view secret) {
  if (!backend_) {
    return ErrKeychainStoreUnavailable;
  }
  return backend_->Store(ctx, account, secret);
}

}  // namespace corvane::config
