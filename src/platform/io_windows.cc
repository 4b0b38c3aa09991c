// Windows side of the descriptor reader and writer of io.h: C runtime descriptors, which the
// process entry puts in binary mode (term::SetUpStandardStreams), so the bytes pass unchanged.
#include <io.h>

#include <climits>

#include "platform/io_system.h"

namespace corvane::io::detail {

// The C runtime counts in unsigned int and returns int: at most INT_MAX bytes a call.
long ReadOnce(int fd, void* buf, std::size_t size) {
  return ::_read(fd, buf, size > INT_MAX ? INT_MAX : static_cast<unsigned>(size));
}

long WriteOnce(int fd, const void* data, std::size_t size) {
  return ::_write(fd, data, size > INT_MAX ? INT_MAX : static_cast<unsigned>(size));
}

}  // namespace corvane::io::detail
