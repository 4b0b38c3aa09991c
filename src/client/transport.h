#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/netx/http_client.h"

namespace corvane::client {

// The SOCKS address requests to base_url go through, or "" for the environment's rules:
// the saved Tor route when there is one; else, for an .onion base URL, the socks5h or socks5
// proxy named by HTTPS_PROXY or HTTP_PROXY at a local SOCKS address (its user information
// dropped: the route makes its own credentials), else 127.0.0.1:9050. An onion address thus
// never leaves except through SOCKS with remote name resolution.
std::string RouteSOCKS(std::string_view base_url, std::string_view saved_socks,
                       const netx::EnvLookup& env);

// The HTTP client for an API client over base_url (already in normal form): the caller's own
// client as it comes when given, else one built for the route RouteSOCKS chooses. Redirects
// are never followed by either.
Result<std::shared_ptr<const netx::HttpClient>> NewTransport(
    std::string_view base_url, std::string_view saved_socks,
    std::shared_ptr<const netx::HttpClient> given, const netx::EnvLookup& env = netx::ProcessEnv());

}  // namespace corvane::client
