// Feeds bytes to the HTTP server's own connection loop as a client would send them: over a
// socket pair, with the server's request parsing, body framing, keep-alive and response
// writing all in play. Everything the server answers is read back, so it never blocks.
//
// One serving thread lives for the whole run and takes each input's connection in turn: a
// thread per input spent a third of the run making and unmapping thread stacks (and their
// sanitizer shadows) rather than parsing requests.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/request.h"
#include "platform/http/server.h"

namespace {

using namespace corvane;

// Does what real handlers do with a request: reads headers, the target's pieces and the body
// within a limit, and answers in the three shapes the server writes (fixed length, chunked
// with flushes, aborted).
void Handle(http::ResponseWriter& w, http::Request& req) {
  auto body = http::ReadBody(req, 4096);
  std::string out = req.Method + " " + req.Path + "?" + req.Query + " " + req.Host + " " +
                    req.Header.Get("X-A") + " " +
                    (body ? std::to_string(body->size()) : body.error().Message());
  if (req.Path == "/stream") {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write(out);
    w.Flush();
    w.Write(out);
    return;
  }
  if (req.Path == "/abort") {
    w.Write(out);
    w.Flush();
    w.Abort();
    return;
  }
  if (req.Path == "/denied") {
    w.WriteHeader(401);
  }
  w.Header().Set("Content-Length", std::to_string(out.size()));
  w.Write(out);
}

http::Server& TheServer() {
  static http::Server* server = [] {
    http::ServerOptions o;
    // Far below the real servers' limit, so that header blocks over it, and the answers to
    // them, are reached by inputs of a few kilobytes: with a 64 KiB limit the inputs grew to
    // that size, and a run made about half as many executions in the same time while
    // reaching less of the code.
    o.MaxHeaderBytes = 8 << 10;
    // Bounds only: the input is complete before the server starts reading.
    o.ReadTimeout = std::chrono::seconds(5);
    return new http::Server(Handle, o);
  }();
  return *server;
}

// Serves one connection at a time on a thread of its own that outlives every input.
class ServingThread {
 public:
  ServingThread() : thread_([this] { Loop(); }) {}

  // Hands fd to the server; one connection at a time.
  void Start(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = fd;
    cv_.notify_all();
  }

  // Returns once the server is done with the connection (it has closed its end by then).
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return fd_ < 0; });
  }

 private:
  [[noreturn]] void Loop() {
    for (;;) {
      int fd;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return fd_ >= 0; });
        fd = fd_;
      }
      TheServer().ServeConnection(fd);
      std::lock_guard<std::mutex> lock(mu_);
      fd_ = -1;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return 0;
  }
  // Never destroyed: its thread runs until the process ends.
  static ServingThread* serving = new ServingThread;
  serving->Start(sv[0]);

  // The client side: send the input, shut the sending side, read until the server closes.
  int fd = sv[1];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  bool write_open = true;
  char buf[65536];
  for (;;) {
    if (write_open && sent == size) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 10000) <= 0) {
      break;
    }
    if (p.revents & POLLIN) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
    if (write_open && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        write_open = false;  // the server closed: it read all it wanted
      }
    }
    if (p.revents & (POLLERR | POLLHUP) && !(p.revents & POLLIN)) {
      break;
    }
  }
  ::close(fd);
  serving->Wait();
  return 0;
}
