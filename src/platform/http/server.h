#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/handler.h"

namespace corvane::http {

// The address is already taken by another listener (EADDRINUSE). Listen wraps it, so test
// with Is(err, ErrAddressInUse).
extern const Error ErrAddressInUse;
// Serve returns it once Shutdown or Close has begun.
extern const Error ErrServerClosed;  // "http: Server closed"

// A bound, listening TCP socket. Movable; closes its socket when destroyed.
class Listener {
 public:
  // address is "host:port" ("127.0.0.1:8787", "[::1]:0", "localhost:0"); port 0 lets the
  // system choose a free port. Errors name the address; an address in use wraps
  // ErrAddressInUse.
  static Result<Listener> Listen(std::string_view address);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The address actually bound, "127.0.0.1:41234" or "[::1]:41234".
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }
  void Close();

 private:
  friend class Server;
  Listener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  int Release();

  int fd_ = -1;
  std::string addr_;
  int port_ = 0;
};

// Limits of one server. A zero duration means no limit.
struct ServerOptions {
  // From the start of a request until its header block is in.
  Clock::duration read_header_timeout{};
  // From the start of a request until its body is read to the end.
  Clock::duration read_timeout{};
  // How long a kept-alive connection may wait for its next request (read_timeout when zero).
  Clock::duration idle_timeout{};
  // The idle limit, when shorter, for a connection whose every answer so far was a refusal
  // (status 400 to 499): a client that is only being turned away does not hold its thread
  // for the full idle time. Zero switches this off.
  Clock::duration refused_idle_timeout = std::chrono::seconds(5);
  // Connections served at once; each holds a thread. Further connections wait in the
  // listener's queue until one ends. Zero means no cap.
  std::size_t max_connections = 128;
  // Largest request header block (request line included); larger ones get 431.
  std::size_t max_header_bytes = 1 << 20;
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
  Clock::duration write_stall_timeout = std::chrono::seconds(30);
  // Bounds of the lingering close: after the last answer on a connection the server shuts
  // its sending side and reads and drops what the client still sends (the rest of a body it
  // refused, or nothing), so that closing with unread input does not make the kernel send a
  // reset that destroys the answer before the client has read it. The wait ends as soon as
  // the client closes its side or goes away, and otherwise at the first of these bounds.
  struct Linger {
    // Bytes dropped at most: more than the largest body any route accepts plus its headers,
    // so a client refused before its body was read still gets its answer.
    std::size_t max_bytes = 64u << 20;
    // The whole wait at most; as long as a slow request header may take, so a peer that is
    // refused gains no hold on a connection by lingering.
    Clock::duration max_time = std::chrono::seconds(10);
    // A client that sends nothing for this long while it keeps the connection open is not
    // waited for any longer.
    Clock::duration idle = std::chrono::seconds(2);
  } linger;
  // Where the server reports its own troubles (bad requests are not reported); none by
  // default.
  std::function<void(std::string_view)> error_log;
};

// An HTTP/1.1 server: one thread per connection, keep-alive, streaming responses.
//
// Each request runs the handler on its connection's thread. The request's context ends when
// the client hangs up (one watcher thread polls the sockets of running handlers), when the
// server is closed, or when the handler returns. After a handler that left the request body
// unread the connection is closed rather than kept alive.
//
// A client's half-close (FIN after a complete request) does not end the request: it is
// answered. A handler that returns after its request's context ended has its connection
// closed at once, without completing the response.
//
// Thread safety: Serve runs on one thread; Shutdown and Close may be called from any other.
// Connection threads are joined, never detached: Close and the destructor wait for every
// one to end (Shutdown for those that end before its context does), so a handler must not
// block forever without watching its request's context.
class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Shutdown or Close (then ErrServerClosed) or until accepting
  // fails. Takes the listener over and closes it.
  Error Serve(Listener listener);

  // Stops accepting, closes idle connections (lingering ones included) and waits until every
  // running request is done or ctx ends (then ctx.Err(); the remaining connections stay open
  // for Close).
  Error Shutdown(const Context& ctx);
  // Closes the listener and every connection at once; running requests see their context
  // end and their writes fail.
  void Close();

  // Connections currently open, lingering ones included (for tests and diagnostics).
  std::size_t OpenConnections() const;

  // Serves one connected stream socket on the calling thread until the connection ends, as
  // Serve does for each accepted connection; then closes fd. For transports other than a
  // listener (a socket pair in tests and fuzzing). Counts towards no cap.
  void ServeConnection(int fd);

 private:
  class Conn;
  class Watcher;
  friend class Conn;

  void RunConn(std::uint64_t thread_id, int fd, std::string remote);
  void ServeFd(int fd, std::string remote);
  // Joins the threads of connections that have ended. Call without mu_ held.
  void JoinFinished();
  // Waits (mu_ held through lock) until no connection thread other than the caller's runs,
  // or until stop() holds.
  void WaitThreads(std::unique_lock<std::mutex>& lock, const std::function<bool()>& stop);
  void Log(std::string_view message) const;
  bool Stopping() const;

  Handler handler_;
  ServerOptions options_;
  std::unique_ptr<Watcher> watcher_;
  Context base_ctx_ = Context::Background();
  CancelFunc cancel_base_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int listen_fd_ = -1;
  bool shutting_down_ = false;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Conn*> conns_;
  std::uint64_t next_thread_ = 0;
  // Connection threads still running; each moves itself to finished_ as its last step.
  std::unordered_map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> finished_;
};

}  // namespace corvane::http
