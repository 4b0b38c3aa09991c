#pragma once

#include <string>

// Plain words for the system's socket error numbers, for failure messages. The numbers come
// from the transport (libcurl's CURLINFO_OS_ERRNO, the SOCKS probe): errno values on POSIX
// systems, Winsock's own numbers (WSAE...) on Windows.
namespace corvane::sockerr {

// Winsock's numbers with words of their own, wherever the program runs: 10051 "network is
// unreachable", 10060 "connection timed out", 10061 "connection refused", 10065 "no route to
// host"; "" for every other number.
std::string WsaReason(int code);

// The words for this system's own socket error numbers where they differ from the portable
// errno values: WsaReason on Windows; "" on POSIX systems, whose numbers are the portable ones.
std::string PlatformReason(int code);

// Whether code says the peer reset the connection (ECONNRESET; on Windows also WSAECONNRESET,
// 10054).
bool IsConnectionReset(int code);

// Whether code says a connection timed out (ETIMEDOUT; on Windows also WSAETIMEDOUT, 10060).
bool IsTimedOut(int code);

}  // namespace corvane::sockerr
