#include "client/netx/socks.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/address.h"
#include "platform/socket.h"

namespace corvane::netx {
namespace {

using namespace std::chrono_literals;

// Waits for events on fd until ctx ends; polls in short slices so that a cancellation is
// seen promptly. True when the events arrived.
bool WaitFd(const Context& ctx, sock::Fd fd, short events) {
  while (!ctx.Done()) {
    sock::PollFd p{fd, events, 0};
    int rc = sock::Poll(std::span(&p, 1), 50);
    if (rc > 0) {
      return true;
    }
    if (rc < 0 && !sock::Interrupted(sock::LastError())) {
      return false;
    }
  }
  return false;
}

// Moves exactly size bytes through step (one send or recv on the non-blocking socket fd,
// given the count done so far), waiting for events between steps. False when the peer
// closes early, the socket fails or ctx ends.
template <class Step>
bool Exactly(const Context& ctx, sock::Fd fd, short events, std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    long n = step(done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int code = n < 0 ? sock::LastError() : 0;
    if (n < 0 && sock::WouldBlock(code)) {
      if (!WaitFd(ctx, fd, events)) {
        return false;
      }
    } else if (!(n < 0 && sock::Interrupted(code))) {
      return false;
    }
  }
  return true;
}

bool ProbeOne(const Context& ctx, const sock::Address& address) {
  bool pending = false;
  sock::UniqueSocket fd(sock::StartConnect(address, &pending));
  if (!fd) {
    return false;
  }
  if (pending) {
    if (!WaitFd(ctx, fd.get(), sock::kOut) || sock::ConnectResult(fd.get()) != 0) {
      return false;
    }
  }
  const unsigned char greeting[3] = {0x05, 0x01, 0x00};
  const bool sent = Exactly(ctx, fd.get(), sock::kOut, sizeof greeting, [&](std::size_t done) {
    return sock::Send(fd.get(), greeting + done, sizeof greeting - done);
  });
  if (!sent) {
    return false;
  }
  unsigned char reply[2];
  const bool got = Exactly(ctx, fd.get(), sock::kIn, sizeof reply, [&](std::size_t done) {
    return sock::Recv(fd.get(), reply + done, sizeof reply - done);
  });
  if (!got) {
    return false;
  }
  return reply[0] == 0x05 && reply[1] == 0x00;
}

}  // namespace

bool ValidSOCKS(std::string_view address) {
  const std::optional<netaddr::HostPort> split = netaddr::SplitHostPort(address);
  // At most five digits: a SOCKS port is written as the number it is.
  if (!split || split->Port.size() > 5 || !netaddr::ParsePort(split->Port)) {
    return false;
  }
  // Only these three, exactly as written: the names and literals a local Tor listens on, none
  // that a resolver or another loopback rule could widen.
  const std::string& host = split->Host;
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool Probe(const Context& ctx, std::string_view address) {
  if (!ValidSOCKS(address)) {
    return false;
  }
  const netaddr::HostPort local = *netaddr::SplitHostPort(address);  // ValidSOCKS split it
  // The host is a fixed local name or literal, so this never leaves the machine.
  auto addresses = sock::Resolve(local.Host, local.Port, /*passive=*/false);
  if (!addresses) {
    return false;
  }
  return ProbeAddresses(ctx, std::move(*addresses));
}

bool ProbeAddresses(const Context& ctx, std::vector<sock::Address> addresses) {
  // IPv4 first: Tor listens on 127.0.0.1 by default, while "localhost" often resolves to ::1
  // first, where a refused connection costs about two seconds on Windows (and older Windows 10
  // never reports it through WSAPoll). Each address gets a budget of its own, so that one that
  // stays silent cannot use up the time of the next.
  std::stable_partition(addresses.begin(), addresses.end(), [](const sock::Address& a) {
    return !sock::FormatAddress(a).starts_with('[');
  });
  for (const sock::Address& address : addresses) {
    if (ctx.Done()) {
      return false;
    }
    auto [probe_ctx, release] = WithTimeout(ctx, 1s);
    ScopeGuard guard(release);
    if (ProbeOne(probe_ctx, address)) {
      return true;
    }
  }
  return false;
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
