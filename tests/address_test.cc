#include "platform/address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::netaddr {
namespace {

// The two loopback decisions side by side. They differ on purpose: the proxy answers only to
// the names it prints (so not to names under .localhost, which a page could invent, but to a
// Host header's bracketed or dotted forms of them), while the transport sends every name that
// must resolve to this machine direct, past any proxy.
TEST(AddressTest, LoopbackDecisions) {
  struct Case {
    std::string Host;
    bool HostHeader;   // IsLoopbackHostHeader
    bool Destination;  // IsLoopbackDestination
  };
  const Case cases[] = {
      // Where they disagree.
      {"app.localhost", false, true},
      {"APP.LocalHost", false, true},
      {"a.b.localhost", false, true},
      {"localhost.", true, false},
      {"LOCALHOST.", true, false},
      {"[::1]", true, false},
      {"[127.0.0.1]", true, false},
      // Where they agree.
      {"localhost", true, true},
      {"LocalHost", true, true},
      {"127.0.0.1", true, true},
      {"127.3.4.5", true, true},
      {"::1", true, true},
      {"0:0:0:0:0:0:0:1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {".localhost", false, false},
      {"localhost..", false, false},
      {"localhost.example", false, false},
      {"127.0.0.01", false, false},
      {"128.0.0.1", false, false},
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"192.168.1.10", false, false},
      {"example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHostHeader(c.Host), c.HostHeader) << c.Host;
    EXPECT_EQ(IsLoopbackDestination(c.Host), c.Destination) << c.Host;
  }
}

TEST(AddressTest, SplitHostPort) {
  struct Case {
    std::string Text;
    std::optional<HostPort> Strict;  // SplitHostPort
    HostPort Entry;                  // SplitHostOptionalPort
  };
  const Case cases[] = {
      {"127.0.0.1:8787", HostPort{"127.0.0.1", "8787"}, {"127.0.0.1", "8787"}},
      {"[::1]:0", HostPort{"::1", "0"}, {"::1", "0"}},
      {"example.com:", HostPort{"example.com", ""}, {"example.com", ""}},
      {":80", HostPort{"", "80"}, {"", "80"}},
      {"[2001:db8::1]:443", HostPort{"2001:db8::1", "443"}, {"2001:db8::1", "443"}},
      // No port: only an entry takes it, as a host alone.
      {"example.com", std::nullopt, {"example.com", ""}},
      {"127.0.0.1", std::nullopt, {"127.0.0.1", ""}},
      {"[::1]", std::nullopt, {"::1", ""}},
      {"::1", std::nullopt, {"::1", ""}},
      {"::1:8787", std::nullopt, {"::1:8787", ""}},
      {"", std::nullopt, {"", ""}},
      // Malformed.
      {"[::1]x", std::nullopt, {"::1", ""}},
      {"[::1", std::nullopt, {"[::1", ""}},
      {"[a[b]:1", std::nullopt, {"a[b", "1"}},
      {"[::1]:8]0", std::nullopt, {"::1", "8]0"}},
      {"a]:80", std::nullopt, {"a]:80", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitHostPort(c.Text), c.Strict) << c.Text;
    EXPECT_EQ(SplitHostOptionalPort(c.Text), c.Entry) << c.Text;
  }
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1:8787"));
  EXPECT_TRUE(IsLoopbackAddress("[::1]:0"));
  EXPECT_FALSE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("0.0.0.0:8787"));
  EXPECT_FALSE(IsLoopbackAddress("::1:8787"));
}

// One parser for every port: digits only, so no sign, space or prefix slips through to a
// service lookup that would read it otherwise, and nothing past 65535 wraps round.
TEST(AddressTest, Ports) {
  struct Case {
    std::string Text;
    std::optional<std::uint16_t> Connect;  // ParsePort
    std::optional<std::uint16_t> Listen;   // ParseListenPort
  };
  const Case cases[] = {
      {"1", 1, 1},
      {"9050", 9050, 9050},
      {"65535", 65535, 65535},
      {"00080", 80, 80},
      {"000000000065535", 65535, 65535},
      {"0", std::nullopt, 0},
      {"00", std::nullopt, 0},
      {"65536", std::nullopt, std::nullopt},
      {"000065536", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+80", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 80", std::nullopt, std::nullopt},
      {"80 ", std::nullopt, std::nullopt},
      {"0x50", std::nullopt, std::nullopt},
      {"8_0", std::nullopt, std::nullopt},
      {"socks", std::nullopt, std::nullopt},
      {std::string("80\0", 3), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePort(c.Text), c.Connect) << '"' << c.Text << '"';
    EXPECT_EQ(ParseListenPort(c.Text), c.Listen) << '"' << c.Text << '"';
  }
}

// The one .onion test: a suffix of the bare host in any ASCII case, never a substring of it.
TEST(AddressTest, OnionHosts) {
  for (std::string_view host : {"abcdefghij234567.onion", "ABCDEFGHIJ234567.ONION",
                                "sub.abcdefghij234567.Onion", ".onion"}) {
    EXPECT_TRUE(IsOnionHost(host)) << host;
  }
  for (std::string_view host :
       {"onion", "xonion", "abcdefghij234567.onion.", "abcdefghij234567.onion.example.com",
        "abcdefghij234567.onion:80", ""}) {
    EXPECT_FALSE(IsOnionHost(host)) << host;
  }
}

}  // namespace
}  // namespace corvane::netaddr
