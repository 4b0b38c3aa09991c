// Windows implementation of socket_error.h: Winsock reports its own numbers (WSAE...), which
// differ from the C runtime's errno values.
#include <cerrno>

#include "platform/socket_error.h"

namespace corvane::sockerr {

std::string PlatformReason(int code) { return WsaReason(code); }

bool IsConnectionReset(int code) { return code == 10054 || code == ECONNRESET; }

bool IsTimedOut(int code) { return code == 10060 || code == ETIMEDOUT; }

}  // namespace corvane::sockerr
