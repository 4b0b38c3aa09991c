/*
 * Decides whether a request goes through a proxy and turns a proxy variable's value into the URL
 * libcurl is given. EnvProxyRules keeps the three variables as read at construction, and For picks
 * one by scheme, sends loopback and NO_PROXY-matched targets direct with an empty ProxyURL, and
 * otherwise parses the value with ParseProxyValue. NoProxyMatches compares addresses as 16-byte
 * IPv6 forms, with IPv4 mapped into them, so one prefix routine serves both families.
 */
#include "client/netx/proxy_rules.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/address.h"
#include "platform/os.h"
#include "platform/socket.h"
#include "platform/text.h"

namespace corvane::netx {
namespace {

// 16 bytes of an IPv4 (as IPv4-mapped) or IPv6 literal.
std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view s) {
  std::array<unsigned char, 16> out{};
  std::array<unsigned char, 4> v4{};
  if (sock::ParseIPv4(s, v4)) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, v4.data(), 4);
    return out;
  }
  if (sock::ParseIPv6(s, out)) {
    return out;
  }
  return std::nullopt;
}

bool IsV4Mapped(const std::array<unsigned char, 16>& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) {
      return false;
    }
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Callers pass only entries holding a '/'. An IPv4 block matches only an IPv4 address and the
// reverse, so a mapped address never falls inside an IPv6 block.
bool InCIDR(std::string_view cidr, const std::array<unsigned char, 16>& ip) {
  std::size_t slash = cidr.find('/');
  auto net = ParseIP(cidr.substr(0, slash));
  if (!net) {
    return false;
  }
  std::string bits_text(cidr.substr(slash + 1));
  char* end = nullptr;
  long bits = std::strtol(bits_text.c_str(), &end, 10);
  if (bits_text.empty() || *end != '\0' || bits < 0) {
    return false;
  }
  bool v4 = IsV4Mapped(*net);
  if (v4 != IsV4Mapped(ip)) {
    return false;
  }
  long total = v4 ? bits + 96 : bits;
  if (total > 128) {
    return false;
  }
  for (long i = 0; i < total; ++i) {
    int byte = static_cast<int>(i / 8);
    // Bit i is tested in byte i/8, counting from the high end: i = 9 tests byte 1 with mask 0x40.
    int mask = 0x80 >> (i % 8);
    if (((*net)[byte] & mask) != (ip[byte] & mask)) {
      return false;
    }
  }
  return true;
}

// Used only when the proxy value names no port.
std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") {
    return "443";
  }
  if (scheme == "socks5" || scheme == "socks5h") {
    return "1080";
  }
  return "80";
}

Error InvalidProxy(std::string_view value, std::string_view why) {
  return Error::New("invalid proxy address " + text::Quote(value) + ": " + std::string(why));
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::string { return os::Getenv(name); };
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  std::string host = text::ToLowerASCII(host_in);
  // Set only for an IP literal, so IP and CIDR entries never match a host name.
  auto host_ip = ParseIP(host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    std::string_view raw = no_proxy.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Moving past the end stops the loop after the last entry, including an empty one after a
    // trailing comma.
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    std::string entry = text::ToLowerASCII(text::TrimSpace(raw));
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    // CIDR entries ignore the port.
    if (entry.find('/') != std::string::npos) {
      if (host_ip && InCIDR(entry, *host_ip)) {
        return true;
      }
      continue;
    }
    const netaddr::HostPort split = netaddr::SplitHostOptionalPort(entry);
    std::string_view ehost = split.Host;
    std::string_view eport = split.Port;
    // The entry's port must equal the request's port as text; an entry without one matches any
    // port.
    bool port_ok = eport.empty() || eport == port;
    if (auto eip = ParseIP(ehost)) {
      if (host_ip && *eip == *host_ip && port_ok) {
        return true;
      }
      continue;
    }
    std::string domain(ehost);
    if (domain.empty()) {
      continue;
    }
    if (domain.starts_with("*.")) {
      domain.erase(0, 1);
    }
    // "example.com" becomes ".example.com", matching "a.example.com" by suffix and "example.com"
    // exactly; ".example.com" and "*.example.com" keep match_host false, so only subdomains match.
    bool match_host = domain.front() != '.';
    if (match_host) {
      domain.insert(0, ".");
    }
    if ((host.ends_with(domain) || (match_host && host == domain.substr(1))) && port_ok) {
      return true;
    }
  }
  return false;
}

Result<ProxyURL> ParseProxyValue(std::string_view value) {
  std::string text_value(value);
  auto parsed = boost::urls::parse_uri_reference(text_value);
  bool usable =
      parsed && parsed->has_scheme() && parsed->has_authority() && !parsed->encoded_host().empty();
  std::string with_scheme;
  if (!usable) {
    if (value.find("://") != std::string_view::npos) {
      return Fail(InvalidProxy(value, "no host"));
    }
    with_scheme = "http://" + text_value;
    parsed = boost::urls::parse_uri_reference(with_scheme);
    if (!parsed) {
      return Fail(InvalidProxy(value, parsed.error().message()));
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
      return Fail(InvalidProxy(value, "no host"));
    }
  }
  const boost::urls::url_view& u = *parsed;
  std::string scheme = text::ToLowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Fail(InvalidProxy(value, "unsupported proxy scheme " + text::Quote(scheme)));
  }
  std::string port(u.port());
  if (port.empty()) {
    port = DefaultPort(scheme);
  } else {
    if (!netaddr::ParsePort(port)) {
      return Fail(InvalidProxy(value, "invalid port " + text::Quote(port)));
    }
  }
  ProxyURL out;
  // SOCKS is always given as socks5h so host names are resolved by the proxy.
  out.Scheme = scheme == "socks5" ? "socks5h" : scheme;
  out.Host = text::ToLowerASCII(std::string(u.host_address()));
  out.CurlURL = out.Scheme + "://";
  if (u.has_userinfo()) {
    // Userinfo stays percent-encoded as written; HasUserinfo tells the caller the value names its
    // own user.
    out.CurlURL += std::string(u.encoded_userinfo()) + "@";
    out.HasUserinfo = true;
  }
  out.CurlURL += std::string(u.encoded_host());  // IPv6 keeps its brackets
  out.CurlURL += ":" + port;
  return out;
}

EnvProxyRules::EnvProxyRules(const EnvLookup& env) {
  auto first = [&](const char* upper, const char* lower) {
    // The upper-case variable wins unless it is empty.
    std::string v = env(upper);
    return v.empty() ? env(lower) : v;
  };
  https_proxy_ = first("HTTPS_PROXY", "https_proxy");
  http_proxy_ = first("HTTP_PROXY", "http_proxy");
  no_proxy_ = first("NO_PROXY", "no_proxy");
}

Result<ProxyURL> EnvProxyRules::For(std::string_view scheme, std::string_view host,
                                    std::string_view port) const {
  // Any scheme other than https uses the http proxy value.
  const std::string& value = scheme == "https" ? https_proxy_ : http_proxy_;
  if (value.empty() || netaddr::IsLoopbackDestination(host) ||
      NoProxyMatches(no_proxy_, host, port)) {
    return ProxyURL{};
  }
  return ParseProxyValue(value);
}

}  // namespace corvane::netx
