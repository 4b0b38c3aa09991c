#pragma once

// One connection of the server: reads requests off the socket, runs the handler for each and
// decides whether the connection carries another. Internal to the HTTP server.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/socket_stream.h"

namespace corvane::http {

// Serves the requests of one accepted socket, one after another (keep-alive and pipelining),
// on the calling thread. Does not own the socket: the server closes it after Serve.
class Server::Conn {
 public:
  Conn(Server& srv, int fd, std::string remote)
      : srv_(srv), fd_(fd), stream_(fd), remote_(std::move(remote)) {
    stream_.SetWriteStall(srv.options_.WriteStallTimeout);
  }

  void Serve();
  int FD() const { return fd_; }

  // Guarded by the server's mutex.
  bool Active = false;

 private:
  class Body;
  class Writer;
  friend class Body;
  friend class Writer;

  bool WaitForRequest(bool first, Clock::time_point accepted);
  bool ServeOne(Clock::time_point start);
  bool ReadHeader();
  bool CheckFraming();
  void WriteSimple(int status, std::string_view body);
  Error ParseTarget(Request& req);

  Server& srv_;
  int fd_;
  detail::SocketStream stream_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::optional<Clock::time_point> body_deadline_;
  bool expect_continue_ = false;
  bool close_ = false;
  // True while every answer on this connection has been a refusal (4xx): such a connection
  // gets the short idle limit between requests.
  bool only_refused_ = true;
  // This connection's entry in the server's hang-up watcher, for as long as Serve runs.
  std::uint64_t watch_id_ = 0;
};

}  // namespace corvane::http
