#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace corvane::netx {

// The step of an HTTP exchange that failed. The failure reporter chooses its words from this,
// so every transport failure names exactly one step.
enum class Op {
  kLookup,         // resolving a host name (the target's, or the proxy's inside kConnectProxy)
  kConnectTarget,  // opening the TCP connection to the target, no proxy in use
  kConnectProxy,   // opening the TCP connection to the configured proxy
  kSocks,          // the proxy accepted the connection, then the SOCKS5 exchange failed
  kTLS,            // TLS handshake or certificate check
  kRead,           // reading the reply
  kWrite,          // sending the request
  kInvalidProxy,   // the environment's proxy value cannot be used
  kOther,          // anything else of the exchange (HTTP protocol, an HTTP proxy's refusal)
};

// Typed detail of a transport failure. Carried with Error::From; the socket cause (refused,
// reset, ...) is kept as an errno value, an end of input additionally as io::ErrEOF or
// io::ErrUnexpectedEOF in the chain, a deadline or cancellation as the context's error.
struct NetError {
  netx::Op Op = Op::kOther;
  int SysErrno = 0;           // socket error number (ECONNREFUSED, ECONNRESET, ...), 0 if none
  int CurlCode = 0;           // libcurl's result code, 0 if the failure is our own
  int ProxyCode = 0;          // libcurl's proxy error code for SOCKS failures
  bool NotFound = false;      // kLookup: the name does not exist
  bool TimedOut = false;      // the step ran out of time (lookup, connect, TLS, headers)
  bool SOCKSRefused = false;  // kSocks: the proxy answered the CONNECT with a failure code
  bool EndOfInput = false;    // the peer closed the connection early
  std::string Text;           // the whole message

  std::string Message() const { return Text; }
};

// The error a request returns: "<Method> \"<url>\": <cause>", keeping the cause for Is/As.
struct RequestError {
  std::string Method;
  std::string URL;
  Error Cause;

  std::string Message() const;
};

// Every NetError detail in err's chain, depth first, outermost first. A chain may hold several
// (a proxy connect that failed in the proxy's own name lookup keeps both steps).
std::vector<const NetError*> NetErrors(const Error& err);

// True when the chain holds an end of input (io::ErrEOF or io::ErrUnexpectedEOF).
bool IsEndOfInput(const Error& err);

}  // namespace corvane::netx
