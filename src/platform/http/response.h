#pragma once

#include <cstdint>
#include <memory>

#include "platform/http/header.h"
#include "platform/io.h"

namespace corvane::http {

// An HTTP response as a client receives it (and as the sealed-reply opener returns it).
// The body may stream: it is read on demand and must be closed (its destructor closes it).
// Movable, not copyable: exactly one owner reads the body.
struct Response {
  int StatusCode = 0;
  http::Header Header;
  // Declared length of the body, or -1 when unknown (chunked, or read to the end).
  std::int64_t ContentLength = -1;
  std::unique_ptr<io::ReadCloser> Body;
};

}  // namespace corvane::http
