#pragma once

#include <optional>
#include <string>
#include <string_view>

// Host and address helpers shared by the transport, the Tor checks and the local proxy: the
// one host:port splitter, and the loopback decisions, each named after what it decides.
namespace corvane::netx {

struct HostPort {
  std::string Host;  // without the brackets of an IPv6 literal
  std::string Port;  // as written; may be empty ("host:")

  bool operator==(const HostPort&) const = default;
};

// Splits "host:port", or "[host]:port" as URLs write an IPv6 literal. Nothing when there is no
// port separator or the text is malformed: a colon in an unbracketed host, a bracket anywhere
// but around the host. The port is not checked beyond that.
std::optional<HostPort> SplitHostPort(std::string_view hostport);

// A proxy-exemption entry: host:port as SplitHostPort reads it, else a host alone with no
// port ("example.com", "[::1]", a bare IPv6 literal). Never fails: what does not split is
// all host.
HostPort SplitHostOptionalPort(std::string_view entry);

// The local proxy's Host check: whether a Host header's host names this machine. Accepts the
// name "localhost" in any case (with one trailing dot, and with brackets left on), IPv4
// addresses in 127.0.0.0/8 (also IPv4-mapped) and ::1. Names under ".localhost" are refused:
// the proxy answers only to the names it prints, and a browser page gets nothing by
// inventing subdomains.
bool IsLoopbackHostHeader(std::string_view host);

// Whether host:port (as SplitHostPort reads it) names a loopback host by IsLoopbackHostHeader;
// the check of the address a listener was bound to.
bool IsLoopbackAddress(std::string_view address);

// The transport's proxy bypass: whether a request to host goes direct, past any proxy of the
// environment. Accepts "localhost" and every name under ".localhost" (any case), IPv4
// addresses in 127.0.0.0/8 (also IPv4-mapped) and ::1. host is bare: no brackets, no port, no
// trailing dot.
bool IsLoopbackDestination(std::string_view host);

}  // namespace corvane::netx
