// The operating-system-free part of socket_error.h.
#include "platform/socket_error.h"

namespace corvane::sockerr {

std::string WsaReason(int code) {
  switch (code) {
    case 10051:  // WSAENETUNREACH
      return "network is unreachable";
    case 10060:  // WSAETIMEDOUT
      return "connection timed out";
    case 10061:  // WSAECONNREFUSED
      return "connection refused";
    case 10065:  // WSAEHOSTUNREACH
      return "no route to host";
    default:
      return {};
  }
}

}  // namespace corvane::sockerr
