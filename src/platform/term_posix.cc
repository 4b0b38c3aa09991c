// POSIX implementation of term.h.
#include "platform/term.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/io.h"

namespace corvane::term {
namespace {

// How often a blocked read looks at the context.
constexpr int kPollMillis = 50;

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

bool IsCharDevice(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

bool TakesStyling(int fd) { return IsTerminal(fd); }

void SetUpStandardStreams() {}

Result<std::string> ReadHiddenLine(const Context& ctx, int fd, std::size_t max) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    return Fail(Error::New(std::string("hidden input: ") + std::strerror(errno)));
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return Fail(Error::New(std::string("hidden input: ") + std::strerror(errno)));
  }
  ScopeGuard restore([&] { tcsetattr(fd, TCSANOW, &saved); });

  std::string line;
  for (;;) {
    if (ctx.Done()) {
      return Fail(ctx.Err());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, kPollMillis);
    if (ready < 0 && errno != EINTR) {
      return Fail(Error::New(std::string("hidden input: ") + std::strerror(errno)));
    }
    if (ready <= 0) {
      continue;
    }
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return Fail(Error::New(std::string("hidden input: ") + std::strerror(errno)));
    }
    if (n == 0) {
      if (line.empty()) {
        return Fail(io::ErrEOF);
      }
      break;
    }
    if (c == '\n') {
      break;
    }
    if (line.size() >= max) {
      return Fail(Error::New("hidden input: line too long"));
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

}  // namespace corvane::term
