#include "client/netx/socks.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace corvane::netx {
namespace {

using namespace std::chrono_literals;

bool SplitLocal(std::string_view address, std::string& host, std::string& port) {
  std::string_view h;
  std::string_view p;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return false;
    }
    h = address.substr(1, close - 1);
    p = address.substr(close + 2);
    if (p.find(':') != std::string_view::npos) {
      return false;
    }
  } else {
    std::size_t colon = address.find(':');
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
      return false;
    }
    h = address.substr(0, colon);
    p = address.substr(colon + 1);
  }
  host.assign(h);
  port.assign(p);
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for events on fd until ctx ends; polls in short slices so that a cancellation is
// seen promptly. True when the events arrived.
bool WaitFd(const Context& ctx, int fd, short events) {
  while (!ctx.Done()) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, 50);
    if (rc > 0) {
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

bool ProbeOne(const Context& ctx, const addrinfo* ai) {
  Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) {
    return false;
  }
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS || !WaitFd(ctx, fd.get(), POLLOUT)) {
      return false;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      return false;
    }
  }
  const unsigned char greeting[3] = {0x05, 0x01, 0x00};
  std::size_t sent = 0;
  while (sent < sizeof greeting) {
    ssize_t n = ::send(fd.get(), greeting + sent, sizeof greeting - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFd(ctx, fd.get(), POLLOUT)) {
        return false;
      }
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  unsigned char reply[2];
  std::size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = ::recv(fd.get(), reply + got, sizeof reply - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFd(ctx, fd.get(), POLLIN)) {
        return false;
      }
    } else if (!(n < 0 && errno == EINTR)) {
      return false;  // closed early, or a socket error
    }
  }
  return reply[0] == 0x05 && reply[1] == 0x00;
}

}  // namespace

bool ValidSOCKS(std::string_view address) {
  std::string host;
  std::string port;
  if (!SplitLocal(address, host, port)) {
    return false;
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int n = std::stoi(port);
  if (n < 1 || n > 65535) {
    return false;
  }
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool Probe(const Context& ctx, std::string_view address) {
  if (!ValidSOCKS(address)) {
    return false;
  }
  auto [probe_ctx, release] = WithTimeout(ctx, 1s);
  ScopeGuard guard(release);
  std::string host;
  std::string port;
  SplitLocal(address, host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // The host is a fixed local name or literal, so this never leaves the machine.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
    return false;
  }
  bool ok = false;
  for (const addrinfo* ai = list; ai != nullptr && !ok && !probe_ctx.Done(); ai = ai->ai_next) {
    ok = ProbeOne(probe_ctx, ai);
  }
  ::freeaddrinfo(list);
  return ok;
}

std::string Detect(const Context& ctx) {
  for (std::string_view candidate : {kTorDaemonSOCKS, kTorBrowserSOCKS}) {
    if (Probe(ctx, candidate)) {
      return std::string(candidate);
    }
  }
  return {};
}

}  // namespace corvane::netx
