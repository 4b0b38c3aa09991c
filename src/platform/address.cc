#include "platform/address.h"

#include <array>
#include <cstring>

#include "platform/socket.h"
#include "platform/text.h"

namespace corvane::netaddr {
namespace {

// Decimal digits only, of any length, with a value up to 65535.
std::optional<std::uint16_t> PortNumber(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool IsLoopbackLiteral(std::string_view text) {
  std::array<unsigned char, 4> v4{};
  if (sock::ParseIPv4(text, v4)) {
    return v4[0] == 127;
  }
  std::array<unsigned char, 16> v6{};
  if (sock::ParseIPv6(text, v6)) {
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.data(), kLoop, 16) == 0) {
      return true;
    }
    return std::memcmp(v6.data(), kMapped, 12) == 0 && v6[12] == 127;
  }
  return false;
}

std::optional<HostPort> SplitHostPort(std::string_view hostport) {
  std::string_view h;
  std::string_view p;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return std::nullopt;
    }
    h = hostport.substr(1, close - 1);
    p = hostport.substr(close + 2);
    if (h.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    h = hostport.substr(0, colon);
    p = hostport.substr(colon + 1);
    if (h.find_first_of(":[]") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (p.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(h), std::string(p)};
}

HostPort SplitHostOptionalPort(std::string_view entry) {
  if (auto split = SplitHostPort(entry)) {
    return *split;
  }
  // A bracketed host keeps what follows ":" as its port, even where SplitHostPort refuses it
  // (a port with brackets in it matches no port, so such an entry matches nothing).
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close != std::string_view::npos) {
      HostPort out{std::string(entry.substr(1, close - 1)), {}};
      if (close + 1 < entry.size() && entry[close + 1] == ':') {
        out.Port = std::string(entry.substr(close + 2));
      }
      return out;
    }
  }
  return HostPort{std::string(entry), {}};
}

bool IsLoopbackHostHeader(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) {
    host.remove_prefix(1);
  }
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) {
    host.remove_suffix(1);
  }
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  if (text::EqualFoldASCII(host, "localhost")) {
    return true;
  }
  return IsLoopbackLiteral(host);
}

bool IsLoopbackAddress(std::string_view address) {
  auto split = SplitHostPort(address);
  return split && IsLoopbackHostHeader(split->Host);
}

bool IsLoopbackDestination(std::string_view host) {
  const std::string h = text::ToLowerASCII(host);
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) {
    return true;
  }
  return IsLoopbackLiteral(h);
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  auto port = PortNumber(text);
  if (!port || *port == 0) {
    return std::nullopt;
  }
  return port;
}

std::optional<std::uint16_t> ParseListenPort(std::string_view text) { return PortNumber(text); }

bool IsOnionHost(std::string_view host) {
  constexpr std::string_view kSuffix = ".onion";
  return host.size() >= kSuffix.size() &&
         text::EqualFoldASCII(host.substr(host.size() - kSuffix.size()), kSuffix);
}

}  // namespace corvane::netaddr
