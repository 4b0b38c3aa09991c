#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/header.h"

namespace corvane::http {

// Returned by Write and Flush once the response can no longer be written: the client went
// away, the response was aborted, or the server closed the connection.
extern const Error ErrConnectionClosed;  // "http: connection closed"
// Write beyond the declared Content-Length.
extern const Error ErrContentLength;  // "http: wrote more than the declared Content-Length"

// How a handler answers. One writer serves one request on one thread.
//
// Headers go out with the first Write or Flush (or when the handler returns). A response
// whose headers carry a Content-Length is sent with that fixed length; otherwise it is sent
// chunked, each Write becoming one chunk on the wire, so streamed pieces are not held back.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers to send; changes after the headers went out have no effect.
  virtual http::Header& Header() = 0;
  // Sets the status; only the first call counts (later calls are ignored). Without a call
  // the status is 200.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending the headers first if they have not gone out).
  virtual Error Write(std::string_view data) = 0;
  // Sends everything written so far to the client now.
  virtual Error Flush() = 0;
  // Ends the response at once without its regular end (no final chunk, or fewer bytes than
  // the declared length) and closes the connection, so the client cannot take a cut
  // response for a complete one.
  virtual void Abort() = 0;
  // Abort for a response whose last bytes tell the client why it ends: first waits, up to
  // `grace`, for the client to read them and close its side (or go away), then aborts. A
  // client that sees the connection end together with the last bytes may drop them unread,
  // and then takes the cut for a network failure instead of the error it was sent.
  virtual void AbortWhenRead(std::chrono::milliseconds grace) = 0;
  // A writer that wraps another returns it here, so helpers can reach the inner one.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

}  // namespace corvane::http
