#include "client/config/local_token.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "client/config/private_files.h"
#include "platform/fs.h"
#include "platform/os.h"
#include "platform/sysrandom.h"

namespace corvane::config {

const Error ErrInvalidToken =
    Error::New("invalid proxy token; remove the proxy_token file and restart");

namespace {

constexpr std::size_t kTokenBytes = 32;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<std::string> LocalToken(const std::string& dir) {
  auto content = Read(dir, kTokenFile);
  if (content) {
    if (content->size() == 2 * kTokenBytes && std::all_of(content->begin(), content->end(), IsHexDigit)) {
      return std::move(*content);
    }
    return Fail(ErrInvalidToken);
  }
  if (!fs::IsNotExist(content.error())) {
    // Named, as every private file's read failure is: "permissions required" alone does not
    // tell the user which file to fix.
    const Error& err = content.error();
    std::string path = dir;
    if (!path.empty() && path.back() != '/') {
      path += '/';
    }
    path += kTokenFile;
    return Fail(Error::Wrap(fmt::format("read {}: {}", path, err.Message()), err));
  }
  std::array<char, kTokenBytes> raw{};
  if (Error err = SystemRandom(raw)) {
    return Fail(err);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * kTokenBytes);
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  os::SecureWipe(raw.data(), raw.size());
  if (Error err = Write(dir, kTokenFile, token)) {
    return Fail(Error::Wrap("save local token: " + err.Message(), err));
  }
  return token;
}

}  // namespace corvane::config
