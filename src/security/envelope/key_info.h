#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace corvane::envelope {

// An instant read from RFC 3339 text, kept in UTC to the nanosecond. The default value is the
// zero time, 0001-01-01T00:00:00Z, which stands for "not given".
struct Time {
  static constexpr std::int64_t kZeroUnixSeconds = -62'135'596'800;
  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::uint32_t nanos = 0;

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// Parses "2027-01-31T00:00:00Z", "2027-01-31T01:00:00.5+01:00" and the like (RFC 3339,
// upper-case T and Z, a real calendar date, no leap second).
Result<Time> ParseRFC3339(std::string_view text);
// UTC with "Z"; with_fraction adds the fraction of a second without trailing zeros.
std::string FormatRFC3339(const Time& t, bool with_fraction = true);

// The gateway's sealing key as published at /sealed/key (and as pinned).
struct KeyInfo {
  std::string KID;          // "kid": 16 lower-case hex characters
  std::string Suite;        // "suite"
  std::string PublicKey;    // "public_key": 32 bytes, base64url
  Time NotAfter;            // "not_after": carried and shown, never enforced
  std::string Fingerprint;  // "fingerprint": 64 lower-case hex characters, may be empty

  friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

// The key id of a raw public key: lower-case hex of the first 8 bytes of its SHA-256.
std::string KIDOf(std::string_view public_key);
// The fingerprint of a raw public key: lower-case hex of its SHA-256.
std::string FingerprintOf(std::string_view public_key);

// Reads a KeyInfo from JSON. Unknown members are ignored, member names match without regard
// to ASCII case, the last of duplicate members wins, a missing "not_after" leaves the zero
// time. A member of the wrong type, or text that is not one JSON object, is an error.
Result<KeyInfo> ParseKeyInfo(std::string_view json);
// The compact JSON of info: "kid", "suite", "public_key", "not_after" (always, also the zero
// time) and "fingerprint" (omitted when empty).
std::string KeyInfoJSON(const KeyInfo& info);

}  // namespace corvane::envelope
