#include "client/base_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <optional>

#include "platform/address.h"
#include "platform/text.h"

namespace corvane::client {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kWantAbsolute = "want an absolute http(s) URL ending in /v1";
constexpr std::string_view kNoExtras = "no user info, query or fragment allowed";
constexpr std::string_view kTrailingDot = "write the host name without a trailing dot";
constexpr std::string_view kMustEndInV1 = "the API URL must end in /v1";
constexpr std::string_view kNoHostAlternative = "https://<api host>/v1";

// Any URL reference (relative ones too, as callers decide what they need); nullopt when the
// text is not one.
std::optional<urls::url> Parse(std::string_view text) {
  try {
    auto r = urls::parse_uri_reference(text);
    if (!r) {
      return std::nullopt;
    }
    // Boost.URL 1.81 lets a path that does not begin with "/" follow an authority, so
    // "https://host:port/v1" would parse with the path "port/v1". RFC 3986 allows only an
    // empty path or one starting with "/" there.
    if (r->has_authority() && !r->encoded_path().empty() && r->encoded_path().front() != '/') {
      return std::nullopt;
    }
    return urls::url(*r);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the authority names a host (or at least a port): "http://user@/x" has none.
bool HasHost(const urls::url& u) {
  return u.has_authority() && (!u.encoded_host().empty() || u.has_port());
}

// The host name without port or brackets, percent-decoded.
std::string HostName(const urls::url& u) { return u.host_address(); }

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view Trim(std::string_view s, char c) {
  s = TrimRight(s, c);
  while (!s.empty() && s.front() == c) {
    s.remove_prefix(1);
  }
  return s;
}

bool OtherVersion(std::string_view seg) {
  if (seg.size() < 2 || (seg[0] != 'v' && seg[0] != 'V')) {
    return false;
  }
  for (char c : seg.substr(1)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

Error Refuse(std::string_view reason, std::string suggest = {}) {
  return Error::From(BaseURLError{std::string(reason), std::move(suggest)});
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether the URL's host is written as a loopback IP literal. A registered name is never one,
// even when it decodes to the text of an address ("127%2E0.0.1").
bool IsLoopbackLiteral(const urls::url& u) {
  const urls::host_type type = u.host_type();
  return (type == urls::host_type::ipv4 || type == urls::host_type::ipv6) &&
         netaddr::IsLoopbackLiteral(u.host_address());
}

}  // namespace

std::string_view PlaceholderHost() {
  static const std::string host = [] {
    auto u = Parse(kPlaceholderBaseURL);
    return u ? HostName(*u) : std::string();
  }();
  return host;
}

bool HasPlaceholderHost(std::string_view text) {
  auto u = Parse(text);
  return u && HasHost(*u) && HostName(*u) == PlaceholderHost();
}

Result<std::string> Normalize(std::string_view text) {
  auto u = Parse(text::TrimSpace(text));
  if (!u) {
    return Fail(Refuse(kWantAbsolute));
  }
  std::string scheme = text::ToLowerASCII(u->scheme());
  if ((scheme != "http" && scheme != "https") || !HasHost(*u)) {
    return Fail(Refuse(kWantAbsolute));
  }
  // A lone "?" or "#" counts too: the normal form must carry nothing after the path.
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) {
    return Fail(Refuse(kNoExtras));
  }
  std::string host = HostName(*u);
  if (host.empty() || host.back() == '.') {
    return Fail(Refuse(kTrailingDot));
  }

  std::string s;
  std::size_t path_len = 0;
  try {
    u->normalize_scheme();
    u->set_encoded_host(text::ToLowerASCII(u->encoded_host()));
    if (Trim(u->encoded_path(), '/').empty()) {
      u->set_encoded_path("/v1");
    }
    s = std::string(TrimRight(u->buffer(), '/'));
    path_len = TrimRight(u->encoded_path(), '/').size();
  } catch (const std::exception&) {
    return Fail(Refuse(kWantAbsolute));
  }
  if (!MissingV1(s)) {
    return s;
  }

  // The serialisation ends with the path here (no query, no fragment), so the path begins
  // path_len bytes before the end.
  const std::size_t path_start = s.size() - path_len;
  const std::size_t last_slash = s.rfind('/');
  const std::string_view segment = std::string_view(s).substr(last_slash + 1);
  if (text::EqualFoldASCII(segment, "v1")) {
    return Fail(Refuse(kMustEndInV1, s.substr(0, last_slash) + "/v1"));
  }
  if (OtherVersion(segment)) {
    // "/api/v3/v2" suggests "/api/v1": drop the whole run of version segments.
    std::size_t cut = s.size();
    while (cut > path_start) {
      const std::size_t slash = s.rfind('/', cut - 1);
      if (slash == std::string::npos || slash < path_start ||
          !OtherVersion(std::string_view(s).substr(slash + 1, cut - slash - 1))) {
        break;
      }
      cut = slash;
    }
    return Fail(Refuse("only API version /v1 exists, not /" + text::ToLowerASCII(segment) +
                           "; the API URL must end in /v1",
                       s.substr(0, cut) + "/v1"));
  }
  return Fail(Refuse(kMustEndInV1, s + "/v1"));
}

Result<std::string> NormalizeBaseURL(std::string_view text, std::string_view builtin) {
  if (text::TrimSpace(text).empty()) {
    return Normalize(EffectiveDefaultBaseURL(builtin));
  }
  return Normalize(text);
}

Result<std::string> CheckBuildBaseURL(std::string_view builtin) {
  builtin = text::TrimSpace(builtin);
  if (builtin.empty()) {
    return std::string();
  }
  auto n = Normalize(builtin);
  if (!n) {
    return n;
  }
  auto u = Parse(*n);
  if (!u) {
    return Fail(Refuse(kWantAbsolute));
  }
  const std::string host = HostName(*u);
  // Loopback plain http is fine for a user's own gateway but never as a shipped default.
  if (!(u->scheme() == "https" || (u->scheme() == "http" && netaddr::IsOnionHost(host)))) {
    return Fail(Error::New("build base URL: want https (or http to an .onion address)"));
  }
  if (host == PlaceholderHost()) {
    return Fail(Error::New("build base URL: the placeholder is not an API address"));
  }
  // The default is pasted into help texts and shell examples.
  if (n->find_first_of(" '\"\\\t\n") != std::string::npos) {
    return Fail(Error::New("build base URL: no spaces, quotes or backslashes"));
  }
  return n;
}

std::string EffectiveDefaultBaseURL(std::string_view builtin) {
  auto checked = CheckBuildBaseURL(builtin);
  if (checked && !checked->empty()) {
    return *checked;
  }
  return std::string(kPlaceholderBaseURL);
}

std::string CurrentBaseURLHint(std::string_view builtin) {
  auto checked = CheckBuildBaseURL(builtin);
  if (checked && !checked->empty()) {
    return "set CORVANE_BASE_URL to your API URL, e.g. " + *checked + " (the built-in default)";
  }
  return "set CORVANE_BASE_URL to your API URL, e.g. https://<api host>/v1";
}

bool CleartextURL(std::string_view url) {
  auto u = Parse(url);
  if (!u || text::ToLowerASCII(u->scheme()) != "http") {
    return false;
  }
  std::string host = HostName(*u);
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  if (host == "localhost" || netaddr::IsOnionHost(host)) {
    return false;
  }
  return !IsLoopbackLiteral(*u);
}

std::string HTTPSAlternative(std::string_view url) {
  auto u = Parse(url);
  if (!u || !HasHost(*u)) {
    return std::string(kNoHostAlternative);
  }
  try {
    u->set_scheme("https");
    // Advice is printed: never echo a password from the authority.
    u->remove_userinfo();
    if (u->has_port() && u->port() == "80") {
      u->remove_port();
    }
    if (Trim(u->encoded_path(), '/').empty()) {
      u->set_encoded_path("/v1");
    }
    return std::string(u->buffer());
  } catch (const std::exception&) {
    return std::string(kNoHostAlternative);
  }
}

bool MissingV1(std::string_view url) {
  auto u = Parse(url);
  if (!u || !HasHost(*u)) {
    return false;
  }
  return !EndsWith(TrimRight(u->encoded_path(), '/'), "/v1");
}

}  // namespace corvane::client
