#include "platform/credentials.h"

namespace corvane::credentials {

bool Supported() { return false; }

Result<std::string> Read(std::string_view) { return Fail(ErrCredentialsUnsupported); }

Error Write(std::string_view, std::string_view, std::string_view, std::string_view) {
  return ErrCredentialsUnsupported;
}

Error Delete(std::string_view) { return ErrCredentialsUnsupported; }

}  // namespace corvane::credentials
