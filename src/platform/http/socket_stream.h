#pragma once

// Blocking socket I/O with deadlines for the server's connections, in the form Boost.Beast
// reads and writes through. Internal to the HTTP server: only its own files include this.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <optional>
#include <span>

#include "platform/context.h"
#include "platform/http/server_options.h"
#include "platform/socket.h"

namespace corvane::http::detail {

namespace net = boost::asio;
using boost::system::error_code;

// Waits until fd is ready for events or the deadline passes (then timed_out). A hang-up or
// error counts as ready: the following recv/send reports it.
error_code WaitFd(int fd, short events, const std::optional<Clock::time_point>& deadline);

// Waits until fd can take more bytes. Gives up with timed_out at the deadline, and also,
// setting *stalled, once no progress has been seen for `stall` (a zero stall never does):
// progress is the socket turning writable or the count of unacknowledged bytes dropping. The
// second counts because a socket turns writable only once a good share of its buffer is free,
// which a client reading slowly takes long to free although it keeps reading.
error_code WaitWritable(int fd, const std::optional<Clock::time_point>& deadline,
                        Clock::duration stall, bool* stalled);

// Reads and drops what the client still sends on fd until it closes its sending side or
// resets the connection, and at most until it has sent limits.max_bytes, stayed silent for
// limits.idle or limits.max_time has passed, whichever comes first.
void DropInputUntilClientCloses(int fd, const ServerOptions::LingerLimits& limits);

// A connected socket as a Beast synchronous stream: every read and write waits with poll()
// and gives up at its deadline, so no peer can hold a thread longer than the limits allow.
// Does not own the descriptor.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void SetReadDeadline(std::optional<Clock::time_point> d) { read_deadline_ = d; }
  void SetWriteDeadline(std::optional<Clock::time_point> d) { write_deadline_ = d; }
  // A write that makes no progress for this long fails with timed_out, shuts the socket in
  // both directions and marks the stream stalled (zero: never).
  void SetWriteStall(Clock::duration stall) { write_stall_ = stall; }
  bool Stalled() const { return stalled_; }
  int FD() const { return fd_; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) {
        continue;
      }
      // Reads first and waits only when nothing is there yet: most reads find their bytes
      // already in, and a poll before each would be a system call for nothing.
      for (;;) {
        long n = sock::Recv(fd_, b.data(), b.size());
        if (n > 0) {
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        const int e = sock::LastError();
        if (sock::Interrupted(e)) {
          continue;
        }
        if (!sock::WouldBlock(e)) {
          ec = error_code(e, boost::system::system_category());
          return 0;
        }
        ec = WaitFd(fd_, sock::kIn, read_deadline_);
        if (ec) {
          return 0;
        }
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    return OrThrow([&](error_code& ec) { return read_some(buffers, ec); });
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    std::array<sock::ConstBuffer, 32> iov{};
    std::size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) {
        continue;
      }
      iov[count] = {b.data(), b.size()};
      ++count;
    }
    if (count == 0) {
      return 0;
    }
    // Writes first, as reads do: the socket's buffer usually has room.
    for (;;) {
      long n = sock::Send(fd_, std::span<const sock::ConstBuffer>(iov.data(), count));
      if (n >= 0) {
        return static_cast<std::size_t>(n);
      }
      const int e = sock::LastError();
      if (sock::Interrupted(e)) {
        continue;
      }
      if (!sock::WouldBlock(e)) {
        ec = error_code(e, boost::system::system_category());
        return 0;
      }
      ec = WaitWritable(fd_, write_deadline_, write_stall_, &stalled_);
      if (stalled_) {
        // The client stopped reading: end the connection for the handler too, whatever it
        // waits on now, so that it gives back what it holds.
        sock::Shutdown(fd_, sock::Direction::kBoth);
      }
      if (ec) {
        return 0;
      }
    }
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    return OrThrow([&](error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  // The throwing form of an operation, which Beast's stream concept also asks for.
  template <class Op>
  static std::size_t OrThrow(Op op) {
    error_code ec;
    const std::size_t n = op(ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

  int fd_;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
  Clock::duration write_stall_{};
  bool stalled_ = false;
};

}  // namespace corvane::http::detail
