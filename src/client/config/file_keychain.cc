#include "client/config/file_keychain.h"

#include "client/config/private_files.h"
#include "platform/text.h"

namespace corvane::config {

Result<std::string> FileKeychain::Load(const Context&, std::string_view) {
  auto key = Read(dir_, kKeyFile);
  if (!key) {
    return key;
  }
  return std::string(text::TrimSpace(*key));
}

Error FileKeychain::Store(const Context&, std::string_view, std::string_view secret) {
  return Write(dir_, kKeyFile, secret);
}

}  // namespace corvane::config
