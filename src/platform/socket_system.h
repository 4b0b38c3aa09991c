#pragma once

// The system's socket headers, for the socket files of this layer only: the BSD headers on
// POSIX systems, Winsock 2 on Windows. What the two share (address formatting, name lookup)
// is written once in socket.cc over these.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32.h"  // first: it keeps <windows.h> from pulling in the old Winsock
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>

#include "platform/socket.h"

namespace corvane::sock::detail {

inline const sockaddr* Raw(const Address& a) {
  return reinterpret_cast<const sockaddr*>(a.Bytes.data());
}

// The system's words for a getaddrinfo failure code.
std::string LookupErrorText(int code);

}  // namespace corvane::sock::detail
