#pragma once

#include <string>

#include "platform/error.h"

namespace corvane::cli {

// A usage error found after flag parsing (no key, no address...). It carries only its
// message; the failure reporter ends the run with status 2 for it instead of 1.
struct UsageErr {
  std::string Msg;

  std::string Message() const { return Msg; }
};

inline Error NewUsageErr(std::string msg) { return Error::From(UsageErr{std::move(msg)}); }

// Shared by every command that needs an API key and has none.
extern const Error ErrNoKey;

}  // namespace corvane::cli
