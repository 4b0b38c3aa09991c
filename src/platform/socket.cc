// The operating-system-free part of socket.h.
#include "platform/socket.h"

#include <utility>

namespace corvane::sock {

UniqueSocket& UniqueSocket::operator=(UniqueSocket&& other) noexcept {
  if (this != &other) {
    Reset(other.Release());
  }
  return *this;
}

Fd UniqueSocket::Release() { return std::exchange(fd_, kInvalid); }

void UniqueSocket::Reset(Fd fd) {
  if (fd_ != kInvalid) {
    Close(fd_);
  }
  fd_ = fd;
}

long Send(Fd fd, const void* data, std::size_t size) {
  const ConstBuffer one{data, size};
  return Send(fd, std::span<const ConstBuffer>(&one, 1));
}

}  // namespace corvane::sock
