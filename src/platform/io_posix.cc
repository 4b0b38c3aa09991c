// POSIX implementation of the descriptor reader and writer of io.h.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/io.h"

namespace corvane::io {

ReadResult FdReader::Read(std::span<char> buf) {
  if (buf.empty()) {
    return {};
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) {
      return {static_cast<std::size_t>(n), {}};
    }
    if (n == 0) {
      return {0, ErrEOF};
    }
    if (errno == EINTR) {
      continue;
    }
    return {0, Error::New(fmt::format("read: {}", std::strerror(errno)))};
  }
}

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::New(fmt::format("write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace corvane::io
