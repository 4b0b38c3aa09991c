#pragma once

#include <string>
#include <string_view>

#include "build_info.h"
#include "platform/error.h"

// What counts as a usable API base URL, its one normal form, and the cleartext test.
//
// The normal form is the key that settings, the key store and the pin store use for an API
// address: an absolute http(s) URL with a host and nothing else in its authority, no query
// and no fragment, the host in lower case, the path ending exactly in "/v1" with no trailing
// slash. Nothing here touches the network.
//
// Functions that depend on the built-in default take it as a parameter (defaulting to the
// build's value) so that tests can try an empty and a set default in one binary.
namespace corvane::client {

// A refused base URL. Reason is shown to the user; Suggest is a corrected URL in normal
// form, or empty when there is nothing sensible to suggest.
struct BaseURLError {
  std::string Reason;
  std::string Suggest;

  std::string Message() const { return "base URL: " + Reason; }
};

// Stands in when neither the user nor the build names an API address, so that a client can
// be built and then refused with a clear message. Its host is a reserved example name.
inline constexpr std::string_view kPlaceholderBaseURL = "https://api.corvane.example/v1";

// The host of kPlaceholderBaseURL.
std::string_view PlaceholderHost();

// True when text parses as a URL whose host name (without port) is exactly the placeholder
// host.
bool HasPlaceholderHost(std::string_view text);

// The rules themselves. Every failure carries a BaseURLError detail.
Result<std::string> Normalize(std::string_view text);

// The entry for every user-supplied URL: empty or all-white-space text means the effective
// default.
Result<std::string> NormalizeBaseURL(std::string_view text,
                                     std::string_view builtin = BuildDefaultBaseURL());

// The stricter test for the built-in default: an empty result with no error means the build
// has no default. Refusals of normalize come back unchanged (with their BaseURLError).
Result<std::string> CheckBuildBaseURL(std::string_view builtin);

// The built-in default in normal form when it passes CheckBuildBaseURL, else the placeholder.
std::string EffectiveDefaultBaseURL(std::string_view builtin = BuildDefaultBaseURL());

// A one-line hint for setting CORVANE_BASE_URL.
std::string CurrentBaseURLHint(std::string_view builtin = BuildDefaultBaseURL());

// True when the URL is plain http to a host that must not receive the key and prompts
// unencrypted: anything but "localhost", an .onion name or a loopback address literal.
bool CleartextURL(std::string_view url);

// The https form of a URL, for advice ("https://<api host>/v1" when it has no host).
std::string HTTPSAlternative(std::string_view url);

// True when the URL has a host and its path, trailing slashes aside, does not end in "/v1".
bool MissingV1(std::string_view url);

}  // namespace corvane::client
