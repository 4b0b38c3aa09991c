#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/header.h"
#include "platform/io.h"

namespace corvane::http {

// Returned by a body reader once the body has passed the limit set on it.
extern const Error ErrBodyTooLarge;  // "http: request body too large"

// Reads at most limit bytes of src; a further byte turns into ErrBodyTooLarge. The bytes up
// to the limit are delivered first, so a caller can tell "exactly the limit" from "more".
// It never reads more than limit + 1 bytes from src. Does not own src.
class MaxBytesReader : public io::Reader {
 public:
  MaxBytesReader(io::Reader& src, std::int64_t limit) : src_(src), left_(limit) {}
  io::ReadResult Read(std::span<char> buf) override;

 private:
  io::Reader& src_;
  std::int64_t left_;
  Error err_;
};

// A request as a handler sees it.
//
// The server fills every field before calling the handler; tests may build one by hand
// (the body defaults to empty). A request belongs to the thread that serves it.
class Request {
 public:
  Request();
  Request(std::string method, std::string target);

  // The method token exactly as sent (any token: PROPFIND and CONNECT reach the handler).
  std::string Method;
  // The request target exactly as sent.
  std::string Target;
  // True when the target was in absolute form ("http://host/path"): the client took this
  // server for a forward proxy.
  bool AbsoluteForm = false;
  // The path, percent-decoded, and in its escaped form as sent (no query in either).
  std::string Path;
  std::string RawPath;
  // The text after the first "?" (empty when none).
  std::string Query;
  // The Host header, or the authority of an absolute-form or CONNECT target.
  std::string Host;
  // "HTTP/1.1" or "HTTP/1.0".
  std::string Proto = "HTTP/1.1";
  http::Header Header;
  // The peer's address ("127.0.0.1:51234"); empty for a hand-built request.
  std::string RemoteAddr;
  // Body length as declared, or -1 when unknown (chunked).
  std::int64_t ContentLength = 0;

  // The pattern of the router that matched, "" when none. Handlers may clear it.
  std::string Pattern;
  // Values of the pattern's wildcards ("{id...}"), decoded.
  std::map<std::string, std::string> PathValues;
  std::string PathValue(std::string_view name) const;

  // Ends when the client hangs up, when the server is closed, or when the handler returns.
  const corvane::Context& Context() const { return ctx_; }
  void SetContext(corvane::Context ctx) { ctx_ = std::move(ctx); }

  // The body. Reads pull from the connection on demand and stop at the limit set below.
  io::Reader& Body() { return body_ ? *body_ : *source_; }
  void SetBody(std::unique_ptr<io::Reader> body);
  // From now on the body yields at most limit bytes, then ErrBodyTooLarge.
  void LimitBody(std::int64_t limit);

 private:
  corvane::Context ctx_ = corvane::Context::Background();
  std::unique_ptr<io::Reader> source_;
  std::unique_ptr<io::Reader> body_;
};

// Decodes the percent-escapes of a URL path ("%2F" becomes "/"; "+" stays "+"). A "%" not
// followed by two hex digits is an error.
Result<std::string> PathUnescape(std::string_view escaped);

// Reads the whole body, at most limit bytes; ErrBodyTooLarge itself when it is longer.
// Reading stops as soon as the limit is passed, so the rest never leaves the socket.
Result<std::string> ReadBody(Request& req, std::int64_t limit);

}  // namespace corvane::http
