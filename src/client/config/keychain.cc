#include "client/config/keychain.h"

namespace corvane::config {

const Error ErrKeychainUnavailable = Error::New("OS keychain unavailable");
const Error ErrKeychainStoreUnavailable = Error::Wrap(
    "OS keychain unavailable; select --key-store=file or --key-store=env explicitly",
    ErrKeychainUnavailable);
const Error ErrKeychainNoEntry = Error::New("OS keychain has no API key for this address");

}  // namespace corvane::config
