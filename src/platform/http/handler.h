#pragma once

#include <functional>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace corvane::http {

// A handler answers one request. It runs on the connection's thread and may block; it
// should watch req.context() when it waits on something else than the client.
using Handler = std::function<void(ResponseWriter& w, Request& req)>;

// Writes a plain-text error reply (text/plain, no-sniff) with the given status.
void PlainError(ResponseWriter& w, std::string_view message, int status);

}  // namespace corvane::http
