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
#include "platform/http/listener.h"
#include "platform/http/server_options.h"

namespace corvane::http {

class HangupWatch;

// Serve returns it once Shutdown or Close has begun.
extern const Error ErrServerClosed;  // "http: Server closed"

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
  std::unique_ptr<HangupWatch> watcher_;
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
