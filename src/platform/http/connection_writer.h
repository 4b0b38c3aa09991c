#pragma once

// The response writer a handler gets: status line and headers from Beast's serializer, the
// body with a fixed length or chunked, straight to the connection's socket. Internal to the
// HTTP server.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/connection.h"
#include "platform/http/header.h"
#include "platform/http/response_writer.h"

namespace corvane::http {

namespace detail {
// The status line's reason phrase; "status code N" for a code without one.
std::string ReasonPhrase(int status);
}  // namespace detail

class Server::Conn::Writer : public ResponseWriter {
 public:
  Writer(Conn& c, bool head, bool http10, bool client_close)
      : c_(c), head_(head), http10_(http10), client_close_(client_close) {}

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override;
  void Abort() override;

  // The connection ends with this response, so what the client still sends (the rest of a
  // request body, or nothing) is read and dropped. A server that is closing shuts the
  // socket, which ends the wait at once.
  void AbortWhenRead(std::chrono::milliseconds grace) override;

  // Completes the response after the handler returned. False when the connection cannot
  // carry another request.
  bool Finish();

 private:
  Error Broken(const boost::system::error_code& ec);

  // Writes the header block that SendHeader prepared, if it has not gone out yet.
  Error SendPendingHeader();

  // Fixes the status line and header block and prepares their bytes in pending_header_; they
  // go out with the first body bytes, a Flush or the end of the response.
  Error SendHeader(bool finishing);

  Conn& c_;
  bool head_;
  bool http10_;
  bool client_close_;
  http::Header header_;
  int status_ = 0;
  bool wrote_header_ = false;
  // The prepared header block until it is written (see SendHeader).
  std::string pending_header_;
  bool body_allowed_ = true;
  bool chunked_ = false;
  bool close_ = false;
  bool aborted_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  Error failed_;
};

}  // namespace corvane::http
