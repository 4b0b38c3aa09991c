#include "client/config/environment_keychain.h"

namespace corvane::config {

const Error ErrNoEnvironmentKey = Error::New("CORVANE_API_KEY is not set");

Result<std::string> EnvironmentKeychain::Load(const Context&, std::string_view) {
  std::string key = getenv_ ? getenv_("CORVANE_API_KEY") : std::string();
  if (key.empty()) {
    return Fail(ErrNoEnvironmentKey);
  }
  return key;
}

Error EnvironmentKeychain::Store(const Context&, std::string_view, std::string_view) { return {}; }

}  // namespace corvane::config
