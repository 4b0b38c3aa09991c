#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "client/config/keychain.h"

namespace corvane::config {

// The key kept by the user in CORVANE_API_KEY, outside the program: nothing is saved. Load
// gives the variable's value (ErrNoEnvironmentKey when it is unset or empty); Store keeps
// nothing and succeeds, since the key stays wherever the user keeps it.
class EnvironmentKeychain : public Keychain {
 public:
  using Lookup = std::function<std::string(std::string_view)>;
  explicit EnvironmentKeychain(Lookup getenv) : getenv_(std::move(getenv)) {}

  Result<std::string> Load(const Context& ctx, std::string_view account) override;
  Error Store(const Context& ctx, std::string_view account, std::string_view secret) override;

 private:
  Lookup getenv_;
};

// "CORVANE_API_KEY is not set".
extern const Error ErrNoEnvironmentKey;

}  // namespace corvane::config
