#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/header.h"
#include "security/envelope/key_info.h"
#include "security/envelope/opener.h"
#include "security/envelope/wire.h"

namespace corvane::envelope {

// A sealed request: its body, the headers that describe it (the sealed Content-Type and the
// Accept of a sealed exchange), and the Opener for its answer. The sender adds its own
// User-Agent and credential.
struct Sealed {
  std::string Body;
  http::Header Header;
  envelope::Opener Opener;
};

// Seals request bodies to one gateway key.
//
// Immutable after NewSealer; Seal may run on many threads at once, each call making its own
// HPKE context, reply key and buffers. Copies share one state. From its second Seal on, a
// sealer makes the next requests' encapsulations (ephemeral key and agreement) ahead of time on
// a thread of its own, which stops when the last copy is dropped.
class Sealer {
 public:
  // The canonical KeyInfo: KID, Suite and NotAfter as given, PublicKey as unpadded
  // base64url, Fingerprint recomputed from the key.
  KeyInfo Info() const;

  // Seals body for "method path" (path is the decoded path of the final request URL, which
  // the seal binds), refusing a body over the limit of size class `size` (the route's class,
  // which the caller knows; the stricter standard class unless it says otherwise). Every call
  // draws a fresh ephemeral key, so two seals of one body differ and each has its own reply key.
  Result<Sealed> Seal(std::string_view method, std::string_view path, std::string_view body,
                      SizeClass size = SizeClass::kStandard) const;

  // The number of encapsulations made ahead and waiting (for benchmarks and diagnostics).
  std::size_t ReadyAhead() const;

  // Seal (standard size class) with a caller-chosen ephemeral private key (32 raw bytes). Only
  // for known-answer tests: an ephemeral key used twice exposes both requests and both replies.
  Result<Sealed> SealWithEphemeralForTest(std::string_view method, std::string_view path,
                                          std::string_view body,
                                          std::string_view ephemeral_key) const;

 private:
  friend Result<Sealer> NewSealer(const KeyInfo& info);
  struct State;
  explicit Sealer(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  Result<Sealed> SealImpl(std::string_view method, std::string_view path, std::string_view body,
                          SizeClass size, std::string_view ephemeral_key) const;

  std::shared_ptr<const State> state_;
};

// Validates a published key and makes the Sealer that seals to it. Checks, in order: the
// suite, the public key (base64url, trailing "=" allowed, 32 bytes), the key id (exact, lower
// case), the fingerprint when given, and that the platform accepts the key.
Result<Sealer> NewSealer(const KeyInfo& info);

}  // namespace corvane::envelope
