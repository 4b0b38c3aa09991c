#include "client/env_proxy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/address.h"
#include "platform/text.h"

namespace corvane::client {
namespace {

// A proxy value read as a URL; nothing when it has no scheme or host.
bool ReadProxy(const std::string& value, std::string& scheme, std::string& host_port) {
  auto u = boost::urls::parse_uri_reference(value);
  if (!u || !u->has_scheme() || !u->has_authority() || u->encoded_host().empty()) {
    return false;
  }
  scheme = text::ToLowerASCII(u->scheme());
  host_port = std::string(u->encoded_host_and_port());
  return true;
}

}  // namespace

EnvProxyInfo EnvProxy(std::string_view target, const netx::EnvLookup& lookup) {
  auto parsed = boost::urls::parse_uri_reference(target);
  bool http = parsed && text::ToLowerASCII(parsed->scheme()) == "http";
  const char* names[2] = {"HTTPS_PROXY", "https_proxy"};
  if (http) {
    names[0] = "HTTP_PROXY";
    names[1] = "http_proxy";
  }
  EnvProxyInfo info;
  std::string value;
  for (const char* name : names) {
    value = lookup(name);
    if (!value.empty()) {
      info.Variable = name;
      break;
    }
  }
  if (info.Variable.empty()) {
    return info;
  }
  std::string scheme;
  std::string host_port;
  if (!ReadProxy(value, scheme, host_port)) {
    if (value.find("://") != std::string::npos ||
        !ReadProxy("http://" + value, scheme, host_port)) {
      return info;
    }
  }
  info.Scheme = scheme;
  info.Address = scheme + "://" + host_port;
  return info;
}

std::string EnvProxyFor(std::string_view target, const netx::EnvLookup& lookup) {
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) {
    return {};
  }
  if (netaddr::IsLoopbackDestination(std::string(parsed->host_address()))) {
    return {};
  }
  return EnvProxy(target, lookup).Variable;
}

IdleProxyVariable IdleProxy(std::string_view target, const netx::EnvLookup& lookup) {
  auto parsed = boost::urls::parse_uri(target);
  if (!parsed) {
    return {};
  }
  const std::string host = text::ToLowerASCII(std::string(parsed->host_address()));
  if (netaddr::IsLoopbackDestination(host) || netaddr::IsOnionHost(host) ||
      !EnvProxy(target, lookup).Variable.empty()) {
    return {};
  }
  const bool http = text::ToLowerASCII(parsed->scheme()) == "http";
  // Only the variables of the other scheme are read by anyone; ALL_PROXY is honoured by some
  // other programs, never by this one.
  const char* others[] = {http ? "HTTPS_PROXY" : "HTTP_PROXY", http ? "https_proxy" : "http_proxy",
                          "ALL_PROXY", "all_proxy"};
  for (const char* name : others) {
    if (!lookup(name).empty()) {
      return {name, http ? "HTTP_PROXY" : "HTTPS_PROXY"};
    }
  }
  return {};
}

bool ProxySchemeUsable(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

}  // namespace corvane::client
