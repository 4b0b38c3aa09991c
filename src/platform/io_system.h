#pragma once

// One read and one write on a descriptor, for io.cc's reader and writer: read(2) and
// write(2) on POSIX systems, the C runtime's _read and _write on Windows.

#include <cstddef>

namespace corvane::io::detail {

// Reads up to size bytes: the count read, 0 at the end of input, or -1 with errno set.
long ReadOnce(int fd, void* buf, std::size_t size);
// Writes up to size bytes: the count written, or -1 with errno set.
long WriteOnce(int fd, const void* data, std::size_t size);

}  // namespace corvane::io::detail
