#include "platform/http/response_writer.h"

#include "platform/http/handler.h"

namespace corvane::http {

const Error ErrConnectionClosed = Error::New("http: connection closed");
const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Del("Content-Length");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace corvane::http
