#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/context.h"

namespace corvane::http {

// Limits of one server. A zero duration means no limit.
struct ServerOptions {
  // From the start of a request until its header block is in.
  Clock::duration ReadHeaderTimeout{};
  // From the start of a request until its body is read to the end.
  Clock::duration ReadTimeout{};
  // How long a kept-alive connection may wait for its next request (read_timeout when zero).
  Clock::duration IdleTimeout{};
  // The idle limit, when shorter, for a connection whose every answer so far was a refusal
  // (status 400 to 499): a client that is only being turned away does not hold its thread
  // for the full idle time. Zero switches this off.
  Clock::duration RefusedIdleTimeout = std::chrono::seconds(5);
  // Connections served at once; each holds a thread. Further connections wait in the
  // listener's queue until one ends. Zero means no cap.
  std::size_t MaxConnections = 128;
  // Largest request header block (request line included); larger ones get 431.
  std::size_t MaxHeaderBytes = 1 << 20;
  // A write to the client that makes no progress for this long ends the connection: the
  // request's context ends, the handler's writes fail, the thread is freed, and the stall is
  // reported once through error_log. Progress is any byte the kernel takes into the socket
  // or any byte the client acknowledges, so a slow reader that keeps reading is not cut,
  // while a client that stopped reading (suspended, or pipelining without reading) is let go.
  // Only writes that wait count: an answer the socket buffers hold never stalls, however
  // slowly it is read. Tens of seconds, because the reader's kernel announces its reads only
  // once a good part of its receive buffer is free: a reader that falls behind a fast stream
  // until all buffers are full is seen reading only if it takes that much within the limit
  // (up to one segment: 64 KiB on loopback).
  // Zero means no limit.
  Clock::duration WriteStallTimeout = std::chrono::seconds(30);
  // Bounds of the lingering close: after the last answer on a connection the server shuts
  // its sending side and reads and drops what the client still sends (the rest of a body it
  // refused, or nothing), so that closing with unread input does not make the kernel send a
  // reset that destroys the answer before the client has read it. The wait ends as soon as
  // the client closes its side or goes away, and otherwise at the first of these bounds.
  struct LingerLimits {
    // Bytes dropped at most: more than the largest body any route accepts plus its headers,
    // so a client refused before its body was read still gets its answer.
    std::size_t MaxBytes = 64u << 20;
    // The whole wait at most; as long as a slow request header may take, so a peer that is
    // refused gains no hold on a connection by lingering.
    Clock::duration MaxTime = std::chrono::seconds(10);
    // A client that sends nothing for this long while it keeps the connection open is not
    // waited for any longer.
    Clock::duration Idle = std::chrono::seconds(2);
  } Linger;
  // Where the server reports its own troubles (bad requests are not reported); none by
  // default.
  std::function<void(std::string_view)> ErrorLog;
};

}  // namespace corvane::http
