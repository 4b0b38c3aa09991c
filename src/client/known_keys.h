#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/timefmt.h"
#include "security/envelope/key_info.h"

// The key pin store: the gateway's sealing key, trusted on first use and kept per API base
// URL in the private file known_keys.json. A key that differs from the pin is refused until
// the user re-pins it on purpose.
namespace corvane::client {

inline constexpr std::string_view kKnownKeysFile = "known_keys.json";

// One pinned key.
struct KnownKey {
  std::string KID;
  std::string Suite;
  std::string PublicKey;    // unpadded base64url
  std::string Fingerprint;  // 64 lower-case hex characters
  timefmt::Time PinnedAt;   // UTC, whole seconds

  // The KeyInfo the pin stands for (no expiry).
  envelope::KeyInfo Info() const;
  // Same key id, suite and public key, as exact text; fingerprints and times are not compared.
  bool Matches(const envelope::KeyInfo& offered) const;
};

enum class PinStatus { PinMatch = 0, PinNew = 1, PinReplaced = 2 };

// "match", "new" or "replaced".
std::string_view PinWord(PinStatus status);

// The gateway offers a key other than the pinned one. Nothing was sent and nothing written.
struct KeyMismatchError {
  std::string BaseURL;
  KnownKey Pinned;
  envelope::KeyInfo Got;
  std::string Store;  // the pin file path

  std::string Message() const;
};

// "2026-12-14": the calendar date (UTC) of t.
std::string DateOf(const timefmt::Time& t);

// The pin file. Every call reads the file afresh and every write replaces it whole and
// atomically, so several processes may share it (the last writer wins). There is no cache and
// no lock. A damaged file is reported, never repaired or overwritten.
class KnownKeys {
 public:
  KnownKeys() = default;
  explicit KnownKeys(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // The pin for base_url (compared as exact text, so pass the normal form).
  Result<std::optional<KnownKey>> Get(std::string_view base_url) const;
  // Stores key for base_url, replacing any pin for it.
  Error Put(std::string_view base_url, const KnownKey& key) const;
  // Compares offered (canonical, as FetchKey returns it) with the pin; pins it when there is
  // none, or when repin is set and the pin differs or is damaged.
  Result<PinStatus> Check(std::string_view base_url, bool repin,
                          const envelope::KeyInfo& offered) const;

 private:
  std::string path_;
};

// The store kept at path (the settings directory joined with known_keys.json). Reads nothing.
inline KnownKeys NewKnownKeys(std::string path) { return KnownKeys(std::move(path)); }

// The current time in UTC, cut to whole seconds.
timefmt::Time NowUTCSeconds();

}  // namespace corvane::client
