// Windows implementation of the descriptor reader and writer of io.h: C runtime descriptors,
// which the process entry puts in binary mode (term::SetUpStandardStreams), so the bytes pass
// unchanged.
#include <fmt/format.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/io.h"

namespace corvane::io {

ReadResult FdReader::Read(std::span<char> buf) {
  if (buf.empty()) {
    return {};
  }
  const unsigned want = buf.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(buf.size());
  for (;;) {
    const int n = ::_read(fd_, buf.data(), want);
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
    const unsigned chunk = data.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(data.size());
    const int n = ::_write(fd_, data.data(), chunk);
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
