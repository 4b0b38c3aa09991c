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

// An unavailable system key store (base: ErrKeychainUnavailable or ErrKeychainStoreUnavailable,
// whose message the user sees), keeping what went wrong as a further cause: detail, or, when
// ctx ended, the cancellation (an interrupted run stays recognisable as one) or a plain "did
// not answer in time" for an expired deadline, which says nothing about the network.
Error KeychainUnavailable(const Error& base, const Context& ctx, const Error& detail);

// A store of one secret per account: the one interface of every place an API key can live
// (the system's key store, the private key file, the environment). The account is the
// normal-form API base URL, so there is one API key per API address. Every call ends when
// ctx ends; callers give it a deadline.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret stored for account, byte for byte as stored.
  virtual Result<std::string> Load(const Context& ctx, std::string_view account) = 0;
  // Stores secret for account, replacing any earlier one.
  virtual Error Store(const Context& ctx, std::string_view account, std::string_view secret) = 0;
};

}  // namespace corvane::config
