// POSIX side of the descriptor reader and writer of io.h.
#include <unistd.h>

#include "platform/io_system.h"

namespace corvane::io::detail {

long ReadOnce(int fd, void* buf, std::size_t size) { return ::read(fd, buf, size); }

long WriteOnce(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

}  // namespace corvane::io::detail
