/*
 * Opens a TCP listening socket from a "host:port" text. The address is split, its port checked,
 * resolved as a passive address, opened, bound and put into listening, and each failure gives an
 * error that names the address and the failing step. Listener owns the descriptor: moves transfer
 * it, Close and the destructor close it, and Release hands it to the caller.
 */
#include "platform/http/listener.h"

#include <fmt/format.h>

#include <utility>

#include "platform/address.h"
#include "platform/socket.h"

namespace corvane::http {

const Error ErrAddressInUse = Error::New("address already in use");
// Because this wraps ErrAddressInUse, a caller that checks for an address in use also matches a
// reserved port.
const Error ErrPortReserved = Error::Wrap("port reserved by the system", ErrAddressInUse);

Result<Listener> Listener::Listen(std::string_view address) {
  std::string addr(address);
  const std::optional<netaddr::HostPort> split = netaddr::SplitHostPort(addr);
  if (!split) {
    return Fail(Error::New(fmt::format("listen tcp {}: missing port in address", addr)));
  }
  // The service lookup would take a number past 65535 modulo 2^16 (65536 becomes port 0),
  // and so bind a port other than the one asked for: only decimal 0-65535.
  const std::optional<std::uint16_t> port = netaddr::ParseListenPort(split->Port);
  if (!port) {
    return Fail(Error::New(fmt::format("listen tcp {}: invalid port", addr)));
  }
  auto res = sock::Resolve(split->Host, std::to_string(*port), /*passive=*/true);
  if (!res || res->empty()) {
    return Fail(Error::New(
        fmt::format("listen tcp {}: {}", addr, res ? "no address" : res.error().Message())));
  }
  int fd = sock::OpenStream(res->front());
  if (fd == sock::kInvalid) {
    return Fail(Error::New(
        fmt::format("listen tcp {}: socket: {}", addr, sock::ErrorText(sock::LastError()))));
  }
  if (!sock::BindForListening(fd, res->front())) {
    // The error code is read before Close, which could overwrite it.
    int e = sock::LastError();
    sock::Close(fd);
    std::string text = fmt::format("listen tcp {}: bind: {}", addr, sock::ErrorText(e));
    if (sock::AddressInUse(e)) {
      return Fail(Error::Wrap(std::move(text), ErrAddressInUse));
    }
    if (sock::PortReserved(e)) {
      return Fail(Error::Wrap(std::move(text), ErrPortReserved));
    }
    return Fail(Error::New(std::move(text)));
  }
  if (!sock::Listen(fd, 128)) {
    int e = sock::LastError();
    sock::Close(fd);
    return Fail(Error::New(fmt::format("listen tcp {}: listen: {}", addr, sock::ErrorText(e))));
  }
  // The address is read back from the socket, so a requested port 0 reports the port the system
  // chose.
  const sock::Address bound = sock::LocalAddress(fd);
  return Listener(fd, sock::FormatAddress(bound), sock::PortOf(bound));
}

Listener::Listener(Listener&& other) noexcept { *this = std::move(other); }

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    // The source is left with -1, so its destructor and Close do not close the moved descriptor.
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  // Setting -1 makes later calls, including the destructor's, do nothing.
  if (fd_ >= 0) {
    sock::Close(fd_);
    fd_ = -1;
  }
}

// From here on the caller owns the descriptor and must close it.
int Listener::Release() { return std::exchange(fd_, -1); }

}  // namespace corvane::http
