#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/netx/proxy_rules.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/header.h"
#include "platform/http/response.h"

namespace corvane::netx {

// One HTTP request as the client sends it. The body is sent as it stands (with its length);
// headers are sent as given, and libcurl adds none of its own defaults (Accept, Expect,
// Content-Type) that the caller did not ask for.
struct OutgoingRequest {
  std::string Method = "GET";
  std::string URL;
  http::Header Header;
  std::string Body;
};

// The HTTP client of one run. Thread-safe: any number of requests may run at once, and they
// reuse each other's idle connections (kept up to 120 s). Immutable after construction.
//
// Every request: HTTP/1.1 only; TLS 1.3 at least, no TLS session resumption; redirects are
// never followed (a 3xx is handed back as the reply); connect and TLS handshake time-outs of
// 30 s; TCP keep-alive every 30 s; 30 minutes for the response headers once the request is
// on its way; no overall time-out (callers bound requests with a context). The proxy is
// always chosen here, never by libcurl's own reading of the environment.
//
// Trust: the system's CA store, or SSL_CERT_FILE / SSL_CERT_DIR when set (either replaces
// the system store), read when the client is built.
class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends req and returns once the status line and headers are in. The body streams on
  // demand, and reading it ends with an error once ctx ends; the caller closes it (the
  // response's destructor does). A failure comes back as a RequestError whose cause carries
  // a NetError naming the failed step (or the context's error).
  Result<http::Response> Do(const Context& ctx, const OutgoingRequest& req) const;
  // The same, taking req's body over instead of copying it: a large body is then held once.
  Result<http::Response> Do(const Context& ctx, OutgoingRequest&& req) const;

  struct Impl;

 private:
  friend Result<std::shared_ptr<const HttpClient>> HTTP(std::string_view, const EnvLookup&);
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Builds the run's HTTP client. With an empty SOCKS address it follows the environment's
// proxy rules (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case forms; loopback never
// proxied); a SOCKS proxy chosen there that names no user of its own gets this client's
// random credentials too. With a local SOCKS address every request goes through socks5h at that
// address with a user name and password made afresh for this client from 32 random bytes, so a Tor
// SOCKS port gives this client circuits of its own; host names are resolved by the proxy.
// A SOCKS address that is not local is refused.
Result<std::shared_ptr<const HttpClient>> HTTP(std::string_view socks,
                                               const EnvLookup& env = ProcessEnv());

}  // namespace corvane::netx
