#include "client/config/keychain.h"

#include <vector>

namespace corvane::config {

const Error ErrKeychainUnavailable = Error::New("OS keychain unavailable");
const Error ErrKeychainStoreUnavailable = Error::Wrap(
    "OS keychain unavailable; select --key-store=file or --key-store=env explicitly",
    ErrKeychainUnavailable);
const Error ErrKeychainNoEntry = Error::New("OS keychain has no API key for this address");

Error KeychainUnavailable(const Error& base, const Context& ctx, const Error& detail) {
  std::vector<Error> causes{base};
  if (ctx.Done()) {
    Error why = ctx.Err();
    causes.push_back(Is(why, ErrDeadlineExceeded)
                         ? Error::New("the key store did not answer in time")
                         : why);
  } else if (detail) {
    causes.push_back(detail);
  }
  return Error::Join(base.Message(), std::move(causes));
}

}  // namespace corvane::config
