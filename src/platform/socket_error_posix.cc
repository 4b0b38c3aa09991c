// POSIX implementation of socket_error.h: the error numbers are the portable errno values.
#include <cerrno>

#include "platform/socket_error.h"

namespace corvane::sockerr {

std::string PlatformReason(int) { return {}; }

bool IsConnectionReset(int code) { return code == ECONNRESET; }

bool IsTimedOut(int code) { return code == ETIMEDOUT; }

}  // namespace corvane::sockerr
