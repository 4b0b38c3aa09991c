#include "client/netx/socks.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "client/netx/address.h"
#include "platform/fs.h"

namespace corvane::netx {
namespace {

using namespace std::chrono_literals;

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

// Moves exactly size bytes through step (one send or recv on the non-blocking socket fd,
// given the count done so far), waiting for events between steps. False when the peer
// closes early, the socket fails or ctx ends.
template <class Step>
bool Exactly(const Context& ctx, int fd, short events, std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = step(done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFd(ctx, fd, events)) {
        return false;
      }
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

bool ProbeOne(const Context& ctx, const addrinfo* ai) {
  fs::UniqueFd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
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
  const bool sent = Exactly(ctx, fd.get(), POLLOUT, sizeof greeting, [&](std::size_t done) {
    return ::send(fd.get(), greeting + done, sizeof greeting - done, MSG_NOSIGNAL);
  });
  if (!sent) {
    return false;
  }
  unsigned char reply[2];
  const bool got = Exactly(ctx, fd.get(), POLLIN, sizeof reply, [&](std::size_t done) {
    return ::recv(fd.get(), reply + done, sizeof reply - done, 0);
  });
  if (!got) {
    return false;
  }
  return reply[0] == 0x05 && reply[1] == 0x00;
}

}  // namespace

bool ValidSOCKS(std::string_view address) {
  const std::optional<HostPort> split = SplitHostPort(address);
  if (!split) {
    return false;
  }
  const std::string& host = split->host;
  const std::string& port = split->port;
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
  const HostPort local = *SplitHostPort(address);  // ValidSOCKS split it
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // The host is a fixed local name or literal, so this never leaves the machine.
  if (::getaddrinfo(local.host.c_str(), local.port.c_str(), &hints, &list) != 0) {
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
