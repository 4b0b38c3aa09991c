#pragma once

#include <string>
#include <string_view>

#include "client/netx/proxy_rules.h"

namespace corvane::client {

// Which environment proxy variable applies to a target, as the messages name it.
struct EnvProxyInfo {
  std::string Variable;  // e.g. "HTTPS_PROXY"; empty when none is set
  std::string Address;   // scheme://host[:port], never with user information; empty if unusable
  std::string Scheme;    // empty if unusable
};

// The variable for target (HTTP_PROXY/http_proxy for an http target, else HTTPS_PROXY/
// https_proxy) and what it names. NO_PROXY is not consulted.
EnvProxyInfo EnvProxy(std::string_view target, const netx::EnvLookup& lookup);

// The proxy variable that would apply to target, or "" when none does or the target never
// goes through a proxy (localhost, *.localhost, loopback addresses, unparsable targets).
std::string EnvProxyFor(std::string_view target, const netx::EnvLookup& lookup);

// A proxy variable that is set but never applies to target, while the variable that would
// apply is unset: requests to target then go directly and resolve its name locally, which a
// user who set the variable for privacy does not expect. variable is empty when there is
// none, and for targets that never go through an environment proxy (loopback, .onion,
// unparsable). would_apply names the variable for target's scheme.
struct IdleProxyVariable {
  std::string Variable;    // HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy (or the https ones)
  std::string WouldApply;  // HTTPS_PROXY for an https target, HTTP_PROXY for an http one
};
IdleProxyVariable IdleProxy(std::string_view target, const netx::EnvLookup& lookup);

// Proxy schemes the transport can speak: http, https, socks5, socks5h.
bool ProxySchemeUsable(std::string_view scheme);

}  // namespace corvane::client
