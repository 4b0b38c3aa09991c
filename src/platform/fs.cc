// The operating-system-free part of fs.h: descriptor ownership moves, error values, and the
// names of the temporary files of WriteFileAtomic.
#include "platform/fs.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/fs_internal.h"
#include "platform/io.h"
#include "platform/os.h"
#include "platform/sysrandom.h"

namespace corvane::fs {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string SysError::Message() const {
  std::string out = Op;
  if (!Path.empty()) {
    out += " " + Path;
  }
  out += ": ";
  out += std::strerror(Code);
  return out;
}

Error SysErr(std::string op, std::string path, int code) {
  return Error::From(SysError{std::move(op), std::move(path), code});
}

int ErrnoOf(const Error& err) {
  const SysError* e = As<SysError>(err);
  return e ? e->Code : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

Result<std::string> ReadAtMost(int fd, std::size_t max) {
  io::FdReader reader(fd);
  return io::ReadAtMost(reader, max);
}

namespace internal {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) {
    return name;
  }
  if (dir.back() == '/') {
    return dir + name;
  }
  return dir + "/" + name;
}

std::string RandomSuffix() {
  std::array<char, 8> raw{};
  if (SystemRandom(raw)) {
    // Without the random source fall back to pid and clock; the exclusive creation still
    // keeps the file safe, the name is only harder to guess with the random bytes.
    auto mix = static_cast<unsigned long long>(os::ProcessId()) * 0x9E3779B97F4A7C15ull ^
               static_cast<unsigned long long>(::time(nullptr));
    std::memcpy(raw.data(), &mix, raw.size());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool OurTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 16) {
    return false;
  }
  for (char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace internal
}  // namespace corvane::fs
