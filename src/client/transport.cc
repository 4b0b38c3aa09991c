#include "client/transport.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "client/netx/socks.h"
#include "platform/address.h"
#include "platform/text.h"

namespace corvane::client {

TransportRoute RouteFor(std::string_view base_url, std::string_view saved_socks,
                        const netx::EnvLookup& env) {
  if (!saved_socks.empty()) {
    return {std::string(saved_socks), {}, "socks5h"};
  }
  auto base = boost::urls::parse_uri(base_url);
  if (!base || !netaddr::IsOnionHost(base->host_address())) {
    return {};
  }
  // Upper-case names only, and only SOCKS schemes: an http proxy would resolve the onion
  // name itself and cannot reach it.
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY"}) {
    std::string value = env(name);
    auto u = boost::urls::parse_uri_reference(value);
    if (!u || !u->has_scheme() || !u->has_authority()) {
      continue;
    }
    std::string scheme = text::ToLowerASCII(u->scheme());
    std::string host_port(u->encoded_host_and_port());
    if ((scheme == "socks5h" || scheme == "socks5") && netx::ValidSOCKS(host_port)) {
      return {std::move(host_port), name, std::move(scheme)};
    }
  }
  return {std::string(netx::kTorDaemonSOCKS), {}, "socks5h"};
}

Result<Transport> NewTransport(std::string_view base_url, std::string_view saved_socks,
                               std::shared_ptr<const netx::HttpClient> given,
                               const netx::EnvLookup& env) {
  Transport out{std::move(given), RouteFor(base_url, saved_socks, env)};
  if (out.HTTP) {
    return out;
  }
  auto built = netx::HTTP(out.Route.SOCKS, env);
  if (!built) {
    return Fail(built.error());
  }
  out.HTTP = std::move(*built);
  return out;
}

}  // namespace corvane::client
