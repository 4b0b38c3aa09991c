#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

// Fault switches: a test asks the stand-in gateway to misbehave in one named way, either for
// one request (header X-Devgateway-Fault) or for the next requests (POST /_dev/faults).
//
// A switch is written "name" or "name;key=value;key=value", for example
// "error;status=429;code=rate_limited;message=slow down;retry_after=7".
namespace corvane::devgateway {

enum class FaultKind {
  kNone,
  kCut,          // a stream stops before its end event ("[DONE]" or the last sealed event);
                 // with at=text, right after the first piece of the answer
  kReorder,      // sealed stream: the first two events swap places
  kRepeat,       // sealed stream: the first event comes twice
  kAfterEnd,     // sealed stream: one more event after the last one
  kFlip,         // sealed answer: one byte of the ciphertext is changed
  kError,        // an unsealed error answer: status, type, code, message, retry_after
  kUnknownKid,   // answer as if the request was sealed to a key the gateway does not hold
  kRotate,       // make a new sealing key before the request is opened
  kDelay,        // wait ms before answering
  kEventDelay,   // wait ms before each stream event
  kRedirect,     // a 3xx answer with a Location header
  kStreamError,  // a plain chat stream carries an "error" event after its first delta
};

struct Fault {
  FaultKind Kind = FaultKind::kNone;
  std::string Wording;  // as written, for the request log
  int Status = 0;
  std::string Type;
  std::string Code;
  std::string Message;
  std::string RetryAfter;
  std::string Location;
  std::chrono::milliseconds Delay{0};
  bool CutInText = false;  // cut: break off inside the answer, not just before its end
  // A queued switch with path=P waits for the first request to exactly that path, so that a
  // client's other requests (model lists, token counts) pass untouched.
  std::string Path;
};

// Reads one switch; the shorthands "401", "429" and "500" are errors with that status.
Result<Fault> ParseFault(std::string_view wording);

}  // namespace corvane::devgateway
