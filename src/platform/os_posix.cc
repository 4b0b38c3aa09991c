// POSIX implementation of os.h.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/os.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane::os {

#if defined(__APPLE__)
const std::string_view kName = "darwin";
#else
const std::string_view kName = "linux";
#endif

int ProcessId() { return static_cast<int>(::getpid()); }

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<std::string> HomeDirectory(const std::function<std::string(std::string_view)>& getenv) {
  std::string home = getenv("HOME");
  if (home.empty()) {
    return Fail(Error::New("$HOME is not defined"));
  }
  return home;
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

void SecureWipe(void* data, std::size_t size) { ::explicit_bzero(data, size); }

void KeepLargeBlocksMapped([[maybe_unused]] std::size_t bytes) {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#endif
}

}  // namespace corvane::os
