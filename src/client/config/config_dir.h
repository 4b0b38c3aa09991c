#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace corvane::config {

// Looks up an environment variable; "" when it is unset.
using Getenv = std::function<std::string(std::string_view name)>;

// The default settings directory: $XDG_CONFIG_HOME/corvane when that variable holds an absolute
// path, else $HOME/.config/corvane (on Windows the user's profile stands for $HOME). Fails
// with "no home directory for the config: ..." when neither is usable.
Result<std::string> DefaultConfigDir(const Getenv& getenv);

}  // namespace corvane::config
