#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace corvane::client {

// A gateway reply that is not a success, as the failure reporter prints it. Carried as the
// detail of an Error (Error::From), so callers find it with As<APIError> through any wrapping.
struct APIError {
  int StatusCode = 0;     // HTTP status; 0 for an error event inside a successful stream
  std::string Type;       // the gateway's error type, may be empty
  std::string Code;       // the gateway's error code, only when it was sent as a JSON string
  std::string Message;    // human-readable text, may be empty
  bool Unsealed = false;  // came back in clear text in answer to a sealed request

  // "HTTP 401 invalid_api_key: bad key", "error in the stream: ...", with a note when the
  // reply was not sealed.
  std::string Error() const;
};

// At most this much of a non-JSON error body becomes the message.
inline constexpr std::size_t kMaxErrorText = 300;

// Reads the gateway's error body: {"error":{"message","type","code"}}, {"error":"text"}, or
// anything else as (at most 300 bytes of) text; an HTML page gives no message at all.
APIError ParseAPIError(int status, std::string_view body);

// Whether code is safe to pass on as an error code: 1 to 64 characters of a-z, 0-9 and "_".
bool ValidErrorCode(std::string_view code);

// ParseAPIError wrapped as an Error value.
corvane::Error APIErrorOf(int status, std::string_view body);

}  // namespace corvane::client
