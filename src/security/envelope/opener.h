#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/response.h"
#include "security/hpke/secret.h"

namespace corvane::envelope {

// Opens the gateway's answer to one sealed request.
//
// Holds the request's 32-byte reply key (exported from its HPKE context), wiped when the
// Opener is dropped. It belongs to exactly one request: the key is never used for another.
// Move-only; Open may be called from any one thread.
class Opener {
 public:
  explicit Opener(hpke::SecretBytes reply_key) : key_(std::move(reply_key)) {}

  // Takes the gateway's response and returns the one to read instead:
  //  - a sealed whole body ("application/x-corvane-sealed") is read, opened and unpadded here;
  //    the result carries the inner Content-Type, the plain Content-Length and the plain body;
  //  - a sealed event stream ("text/event-stream" with X-Corvane-Sealed: 1) comes back with
  //    a body that opens event by event as it is read, failing with ErrNotOpened,
  //    ErrEventOrder, ErrStreamCut, ErrAfterEnd or ErrLineTooLong (wrapped) when the stream
  //    is changed, reordered, cut or continued after its end;
  //  - anything else gives an error carrying an UnsealedError detail.
  // The received body is consumed: closed here, or owned by the returned stream.
  Result<http::Response> Open(http::Response resp) const;

 private:
  hpke::SecretBytes key_;
};

// An answer that came back without a seal: errors the gateway raises before it can seal (bad
// API key, rate limits, a key id it no longer holds). Every text is cleaned of control
// characters and shortened, but it is still the gateway's unauthenticated word.
struct UnsealedError {
  int StatusCode = 0;
  std::string Type;
  std::string Code;
  std::string Message;
  std::string RetryAfter;
  // The gateway's code was longer than Code can hold (64 runes), so Code is only its start.
  // A caller that passes codes on must not take the cut one for the gateway's own.
  bool CodeTooLong = false;

  // "envelope: the gateway answered HTTP <status> without sealing", plus
  // " (unauthenticated: <code>: <message>)" when code or message is present.
  std::string Error() const;
};

// Builds the UnsealedError of a response (reads at most 4,096 bytes of its body and closes it).
UnsealedError UnsealedErrorOf(http::Response& resp);

// s with every non-printable character replaced by a space, cut to its first n runes, then
// trimmed of white space.
std::string CleanText(std::string_view s, std::size_t n);

// True when status allows a body: 200 or above, except 204 and 304.
bool BodyAllowed(int status);

}  // namespace corvane::envelope
