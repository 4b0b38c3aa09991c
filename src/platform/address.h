#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Host and address rules shared by the listener, the transport, the Tor checks and the local
// proxy: the one host:port splitter, the one port parser, the loopback decisions (each named
// after what it decides, as they differ on purpose) and the one .onion test.
namespace corvane::netaddr {

struct HostPort {
  std::string Host;  // without the brackets of an IPv6 literal
  std::string Port;  // as written; may be empty ("host:")

  bool operator==(const HostPort&) const = default;
};

// Splits "host:port", or "[host]:port" as URLs write an IPv6 literal. Nothing when there is no
// port separator or the text is malformed: a colon in an unbracketed host, a bracket anywhere
// but around the host. The port is not checked beyond that (ParsePort does).
std::optional<HostPort> SplitHostPort(std::string_view hostport);

// A proxy-exemption entry: host:port as SplitHostPort reads it, else a host alone with no
// port ("example.com", "[::1]", a bare IPv6 literal). Never fails: what does not split is
// all host.
HostPort SplitHostOptionalPort(std::string_view entry);

// A port to connect to: decimal digits only (no sign, no spaces, leading zeros allowed) with a
// value from 1 to 65535. Left to the system, a larger number would wrap modulo 65536 to a port
// nobody asked for.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// A port to listen on: as ParsePort, but 0 too, which lets the system pick a free port.
std::optional<std::uint16_t> ParseListenPort(std::string_view text);

// Whether text is an IP address literal of this machine: IPv4 in 127.0.0.0/8 (also as an
// IPv4-mapped IPv6 address) or ::1. No brackets, no names; dotted quads with leading zeros
// are not addresses.
bool IsLoopbackLiteral(std::string_view text);

// The local proxy's Host check: whether a Host header's host names this machine. Accepts the
// name "localhost" in any case (with one trailing dot, and with brackets left on), and the
// loopback literals. Names under ".localhost" are refused: the proxy answers only to the
// names it prints, and a browser page gets nothing by inventing subdomains.
bool IsLoopbackHostHeader(std::string_view host);

// Whether host:port (as SplitHostPort reads it) names a loopback host by IsLoopbackHostHeader;
// the check of the address a listener was bound to.
bool IsLoopbackAddress(std::string_view address);

// The transport's proxy bypass: whether a request to host goes direct, past any proxy of the
// environment. Accepts "localhost" and every name under ".localhost" (any case), and the
// loopback literals. host is bare: no brackets, no port, no trailing dot.
bool IsLoopbackDestination(std::string_view host);

// Whether host is an onion service's name: it ends in ".onion", in any ASCII case. host is
// bare (no port, no brackets); a trailing dot is not taken off.
bool IsOnionHost(std::string_view host);

}  // namespace corvane::netaddr
