#pragma once

// Helpers shared by the Windows implementations of the platform layer (the *_windows.cc
// files, and socket_system.h for them); nothing outside this layer includes this header, and
// it is compiled only for Windows.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::win32 {

// UTF-8 to UTF-16 and back; bytes that are not valid UTF-8 become U+FFFD.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The errno value that stands for a Win32 error code in the platform's error values (so that
// callers can test for ENOENT, EEXIST, ELOOP ... on every system); EIO for anything else.
int ErrnoFrom(DWORD code);

// The system's text for a Win32 or Winsock error code, without the trailing line end.
std::string ErrorText(DWORD code);

// Closes a handle when dropped.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release();
  void Reset(HANDLE h = INVALID_HANDLE_VALUE);

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A protected DACL that grants full access to the current user and to SYSTEM and to nobody
// else: what "private" means for a file or a directory on Windows. For a directory the entries
// are inherited by everything created inside it.
class OwnerOnlyAcl {
 public:
  explicit OwnerOnlyAcl(bool directory);
  // False when the user's SID or the ACL could not be made; then GetLastError tells why.
  bool OK() const { return ok_; }
  // For CreateFileW and CreateDirectoryW: the new object gets the protected DACL.
  SECURITY_ATTRIBUTES* Attributes() { return ok_ ? &attributes_ : nullptr; }
  // Replaces the DACL of the open handle (which needs WRITE_DAC) with this one, protected
  // from inheritance. A Win32 error code, or ERROR_SUCCESS.
  DWORD ApplyTo(HANDLE handle);

 private:
  bool ok_ = false;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Who the DACL of an open handle (opened with READ_CONTROL) grants access to.
struct DaclGrants {
  bool User = false;    // the current user
  bool Others = false;  // anyone but the user and SYSTEM (a missing DACL grants everyone)
};
// ERROR_SUCCESS and the grants, or the failure's code.
DWORD ReadDaclGrants(HANDLE handle, DaclGrants* grants);

// The current user's SID (from the process token), or empty when it cannot be read.
const std::vector<unsigned char>& UserSid();

}  // namespace corvane::win32
