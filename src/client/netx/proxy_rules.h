#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace corvane::netx {

// Reads one environment variable; "" when unset. Tests pass their own table.
using EnvLookup = std::function<std::string(std::string_view)>;

// The process environment.
EnvLookup ProcessEnv();

// Whether a NO_PROXY value exempts host:port. Entries are comma separated: "*", an IP
// address, a CIDR block, or a domain ("example.com" matches it and its subdomains,
// ".example.com" and "*.example.com" only the subdomains), each optionally with ":port".
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

// A proxy as libcurl is to be told: "scheme://[userinfo@]host:port"; a SOCKS proxy always
// as socks5h so that names are resolved by the proxy, never here.
struct ProxyURL {
  std::string CurlURL;       // empty: go direct
  std::string Scheme;        // http, https or socks5h
  std::string Host;          // bare host (no brackets)
  bool HasUserinfo = false;  // the value named its own user (and maybe password)
};

// Reads one proxy variable's value the way the environment conventionally means it: a value
// without a scheme is taken as http://value. A value that cannot be read, or names a scheme
// we cannot speak, gives an error whose text begins with "invalid proxy address"; a request
// that meets it fails in the step Op::kInvalidProxy, which is what callers test.
Result<ProxyURL> ParseProxyValue(std::string_view value);

// The environment's proxy rules, read once when a client is built.
class EnvProxyRules {
 public:
  explicit EnvProxyRules(const EnvLookup& env);

  // The proxy for a request to scheme://host:port (host bare, port never empty): from
  // HTTPS_PROXY/https_proxy for https and HTTP_PROXY/http_proxy for http; loopback targets
  // and targets matched by NO_PROXY/no_proxy go direct.
  Result<ProxyURL> For(std::string_view scheme, std::string_view host, std::string_view port) const;

 private:
  std::string https_proxy_;
  std::string http_proxy_;
  std::string no_proxy_;
};

}  // namespace corvane::netx
