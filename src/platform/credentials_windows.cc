#include "platform/credentials.h"

#include <windows.h>
#include <wincred.h>

#include <string>
#include <vector>

namespace corvane::credentials {

namespace {

// UTF-8 to UTF-16 for the wide API. Names and comments are short; invalid UTF-8 is refused
// rather than replaced, so that two different names never meet in one credential.
Result<std::wstring> Wide(std::string_view utf8) {
  if (utf8.empty()) {
    return std::wstring();
  }
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) {
    return Fail(Error::New("credential name is not valid UTF-8"));
  }
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

Error Failure(std::string_view op, DWORD code) {
  switch (code) {
    case ERROR_NOT_FOUND:
      return ErrCredentialNotFound;
    case ERROR_NO_SUCH_LOGON_SESSION:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_FLAGS:
      return Error::Wrap(std::string(op) + ": Windows error " + std::to_string(code),
                         ErrCredentialStoreUnusable);
    default:
      return Error::New(std::string(op) + ": Windows error " + std::to_string(code));
  }
}

}  // namespace

bool Supported() { return true; }

Result<std::string> Read(std::string_view target) {
  auto name = Wide(target);
  if (!name) {
    return Fail(name.error());
  }
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(name->c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    return Fail(Failure("read the credential", GetLastError()));
  }
  std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
  CredFree(cred);
  return secret;
}

Error Write(std::string_view target, std::string_view user, std::string_view comment,
            std::string_view secret) {
  auto name = Wide(target);
  auto wuser = Wide(user);
  auto wcomment = Wide(comment);
  for (const auto* r : {&name, &wuser, &wcomment}) {
    if (!*r) {
      return r->error();
    }
  }
  if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
    return Error::New("the secret is too long for the credential store");
  }
  // The blob is a private copy so that it can be wiped whatever CredWriteW does with it.
  std::vector<BYTE> blob(secret.begin(), secret.end());
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name->data();
  cred.Comment = wcomment->empty() ? nullptr : wcomment->data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  cred.UserName = wuser->empty() ? nullptr : wuser->data();
  BOOL ok = CredWriteW(&cred, 0);
  DWORD code = ok ? 0 : GetLastError();
  SecureZeroMemory(blob.data(), blob.size());
  if (!ok) {
    return Failure("write the credential", code);
  }
  return {};
}

Error Delete(std::string_view target) {
  auto name = Wide(target);
  if (!name) {
    return name.error();
  }
  if (!CredDeleteW(name->c_str(), CRED_TYPE_GENERIC, 0)) {
    return Failure("delete the credential", GetLastError());
  }
  return {};
}

}  // namespace corvane::credentials
