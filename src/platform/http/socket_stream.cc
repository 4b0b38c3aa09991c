#include "platform/http/socket_stream.h"

#include <algorithm>
#include <limits>

namespace corvane::http::detail {

namespace {

// Milliseconds for poll() until deadline: -1 without one, never negative otherwise.
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) {
    return -1;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(left);
}

}  // namespace

error_code WaitFd(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    sock::PollFd p{fd, events, 0};
    int timeout = PollTimeout(deadline);
    int rc = sock::Poll(std::span(&p, 1), timeout);
    if (rc > 0) {
      return {};
    }
    if (rc == 0) {
      if (deadline && Clock::now() >= *deadline) {
        return net::error::timed_out;
      }
      continue;
    }
    if (const int e = sock::LastError(); !sock::Interrupted(e)) {
      return error_code(e, boost::system::system_category());
    }
  }
}

error_code WaitWritable(int fd, const std::optional<Clock::time_point>& deadline,
                        Clock::duration stall, bool* stalled) {
  if (stall <= Clock::duration::zero()) {
    return WaitFd(fd, sock::kOut, deadline);
  }
  // Looks at the acknowledged count a few times per stall period, so that a stall is told
  // within about one period of the last progress.
  const Clock::duration slice = std::max<Clock::duration>(stall / 8, std::chrono::milliseconds(10));
  Clock::time_point last_progress = Clock::now();
  std::optional<std::size_t> queued = sock::UnacknowledgedBytes(fd);
  for (;;) {
    Clock::time_point until = std::min(last_progress + stall, Clock::now() + slice);
    if (deadline) {
      until = std::min(until, *deadline);
    }
    error_code ec = WaitFd(fd, sock::kOut, until);
    if (ec != net::error::timed_out) {
      return ec;
    }
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      return ec;
    }
    const std::optional<std::size_t> left = sock::UnacknowledgedBytes(fd);
    if (left && queued && *left < *queued) {
      last_progress = now;
    }
    queued = left;
    if (now - last_progress >= stall) {
      *stalled = true;
      return ec;
    }
  }
}

void DropInputUntilClientCloses(int fd, const ServerOptions::LingerLimits& limits) {
  if (limits.MaxTime <= Clock::duration::zero()) {
    return;
  }
  const Clock::time_point end = Clock::now() + limits.MaxTime;
  const Clock::duration idle = limits.Idle > Clock::duration::zero() ? limits.Idle : limits.MaxTime;
  std::size_t dropped = 0;
  std::array<char, 65536> buf;
  while (dropped < limits.MaxBytes) {
    if (WaitFd(fd, sock::kIn, std::min(end, Clock::now() + idle))) {
      return;  // silent for too long, out of time, or the socket failed
    }
    const long n = sock::Recv(fd, buf.data(), buf.size());
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
    } else if (const int e = n < 0 ? sock::LastError() : 0;
               n == 0 || (!sock::WouldBlock(e) && !sock::Interrupted(e))) {
      return;  // the client closed its side, or is gone
    }
  }
}

}  // namespace corvane::http::detail
