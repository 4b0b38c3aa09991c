#include "client/config/credential_manager_keychain.h"

#include "platform/credentials.h"
#include "platform/os.h"

namespace corvane::config {

namespace {

constexpr std::string_view kTargetPrefix = "corvane:";
constexpr std::string_view kUser = "corvane";
constexpr std::string_view kComment = "corvane API key";

}  // namespace

std::string CredentialManagerKeychain::TargetFor(std::string_view account) {
  return std::string(kTargetPrefix) + std::string(account);
}

Result<std::string> CredentialManagerKeychain::Load(const Context& ctx, std::string_view account) {
  if (ctx.Done()) {
    return Fail(KeychainUnavailable(ErrKeychainUnavailable, ctx, {}));
  }
  auto secret = credentials::Read(TargetFor(account));
  if (ctx.Done()) {
    if (secret) {
      os::SecureWipe(secret->data(), secret->size());
    }
    return Fail(KeychainUnavailable(ErrKeychainUnavailable, ctx, {}));
  }
  if (!secret) {
    if (Is(secret.error(), credentials::ErrCredentialNotFound)) {
      return Fail(ErrKeychainNoEntry);
    }
    return Fail(KeychainUnavailable(ErrKeychainUnavailable, ctx, secret.error()));
  }
  return secret;
}

Error CredentialManagerKeychain::Store(const Context& ctx, std::string_view account,
                                       std::string_view secret) {
  if (ctx.Done()) {
    return KeychainUnavailable(ErrKeychainStoreUnavailable, ctx, {});
  }
  Error err = credentials::Write(TargetFor(account), kUser, kComment, secret);
  if (err) {
    return KeychainUnavailable(ErrKeychainStoreUnavailable, ctx, err);
  }
  if (ctx.Done()) {
    return KeychainUnavailable(ErrKeychainStoreUnavailable, ctx, {});
  }
  return {};
}

}  // namespace corvane::config
