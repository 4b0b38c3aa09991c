#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace corvane::config {

extern const Error ErrInvalidToken;  // "invalid proxy token; remove the proxy_token file and restart"

inline constexpr std::string_view kTokenFile = "proxy_token";

// The local proxy's secret for this settings directory: the content of proxy_token, made on
// first use from 32 random bytes as 64 lower-case hex digits (no line end) and reused by every
// later run until the file is removed. A file that is not exactly 64 hex digits of either
// case is refused rather than repaired.
Result<std::string> LocalToken(const std::string& dir);

}  // namespace corvane::config
