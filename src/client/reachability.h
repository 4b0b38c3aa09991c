#pragma once

#include <string>

#include "platform/error.h"

// How a failed request failed, in the terms the failure messages use. Every test looks
// through all wrapping; a request cancelled by the caller is never unreachable.
namespace corvane::client {

// The API host could not be reached: a name lookup failed anywhere in the chain (also the
// proxy's; callers test IsProxyUnreachable first), or the outermost network step that
// failed is the connect to the target.
bool IsUnreachable(const Error& err);

// The configured proxy did not accept the connection (or its name did not resolve).
bool IsProxyUnreachable(const Error& err);

// The environment's proxy value could not be read; nothing was sent.
bool IsInvalidProxyURL(const Error& err);

// Plain words for why a connection failed: "the host name does not resolve", "connection
// refused", "connection timed out", ... and "the connection failed" when nothing more is known.
std::string UnreachableReason(const Error& err);

// Words for socket error numbers of systems whose numbers are not the portable ones; empty
// where the portable numbers are used (as here) or the error carries no number.
std::string PlatformReason(const Error& err);

}  // namespace corvane::client
