#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <vector>

#include "platform/socket.h"
#include "platform/sysrandom.h"
#include "testing/fixture_os.h"

namespace corvane::testing {
namespace {

std::wstring Wide(const std::string& utf8) {
  const std::u8string u8(utf8.begin(), utf8.end());
  return std::filesystem::path(u8).wstring();
}

std::string Utf8(const std::filesystem::path& p) {
  const std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}

SOCKET AsSocket(SocketFd fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
SocketFd AsFd(SOCKET s) {
  return s == INVALID_SOCKET ? -1 : static_cast<SocketFd>(static_cast<unsigned>(s));
}

SOCKET NewSocket() {
  (void)sock::Startup();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s;
}

sockaddr_in AddressOf(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Wine's own exports that translate between its paths and the host's; absent on Windows.
using ToUnixFn = char* (*)(const wchar_t*);
using ToDosFn = wchar_t* (*)(const char*);

template <typename Fn>
Fn WineExport(const char* name) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)))
                : nullptr;
}

// The current user's SID, from the process token.
std::vector<unsigned char> UserSid() {
  std::vector<unsigned char> sid;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return sid;
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    sid.assign(static_cast<unsigned char*>(user),
               static_cast<unsigned char*>(user) + ::GetLengthSid(user));
  }
  ::CloseHandle(token);
  return sid;
}

bool IsSystemSid(PSID sid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
    return false;
  }
  const bool same = ::EqualSid(sid, system) != FALSE;
  ::FreeSid(system);
  return same;
}

// The group and other bits of a mode stand for the DACL on Windows, the way the program reads
// it: no bits, a protected DACL for the user and SYSTEM alone; read (and write) bits, the same
// plus an entry for Everyone.
void SetAccess(const std::wstring& path, mode_t mode) {
  std::vector<unsigned char> user = UserSid();
  if (user.empty()) {
    return;
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID system = nullptr;
  PSID everyone = nullptr;
  ::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
  ::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  EXPLICIT_ACCESSW entries[3] = {};
  const PSID sids[3] = {user.data(), system, everyone};
  DWORD count = 2;
  if ((mode & 077) != 0) {
    count = 3;
  }
  for (DWORD i = 0; i < count; ++i) {
    entries[i].grfAccessPermissions =
        i < 2 ? GENERIC_ALL
              : (GENERIC_READ | GENERIC_EXECUTE | ((mode & 022) != 0 ? GENERIC_WRITE : 0));
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  if (::SetEntriesInAclW(count, entries, nullptr, &acl) == ERROR_SUCCESS) {
    std::wstring p = path;
    ::SetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, acl, nullptr);
    ::LocalFree(acl);
  }
  ::FreeSid(system);
  ::FreeSid(everyone);
}

// Whether the DACL of path lets anyone but the user and SYSTEM read, and write, it.
void OthersAccess(const std::wstring& path, bool* read, bool* write) {
  *read = *write = false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return;
  }
  if (dacl == nullptr) {
    *read = *write = true;  // no DACL at all grants everyone everything
  } else {
    std::vector<unsigned char> user = UserSid();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace) ||
          static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE ||
          (static_cast<ACE_HEADER*>(ace)->AceFlags & INHERIT_ONLY_ACE) != 0) {
        continue;
      }
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = &allowed->SidStart;
      if ((!user.empty() && ::EqualSid(sid, user.data())) || IsSystemSid(sid)) {
        continue;
      }
      const ACCESS_MASK m = allowed->Mask;
      *read = *read || (m & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
      *write = *write || (m & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
    }
  }
  ::LocalFree(sd);
}

}  // namespace

std::string TempBase() {
  std::error_code ec;
  std::string base = Utf8(std::filesystem::temp_directory_path(ec));
  while (base.size() > 3 && base.back() == '/') {
    base.pop_back();
  }
  return base;
}

std::string MakeUniqueDirectory(const std::string& base) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    char raw[4] = {};
    (void)SystemRandom(std::span<char>(raw));
    std::string name = "corvane-test-";
    for (char r : raw) {
      const auto c = static_cast<unsigned char>(r);
      name += "0123456789abcdef"[c >> 4];
      name += "0123456789abcdef"[c & 15];
    }
    const std::string path = base + "/" + name;
    if (::CreateDirectoryW(Wide(path).c_str(), nullptr)) {
      return path;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      return "";
    }
  }
  return "";
}

void SetMode(const std::string& path, mode_t mode) {
  const std::wstring w = Wide(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return;
  }
  SetAccess(w, mode);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::SetFileAttributesW(w.c_str(), (mode & 0200) != 0 ? (attrs & ~FILE_ATTRIBUTE_READONLY)
                                                        : (attrs | FILE_ATTRIBUTE_READONLY));
  }
}

mode_t ModeOf(const std::string& path) {
  const std::wstring w = Wide(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return 0;
  }
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  mode_t mode = dir ? 0700 : 0600;
  if (!dir && (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    mode &= ~0200;
  }
  bool read = false;
  bool write = false;
  OthersAccess(w, &read, &write);
  if (read) {
    mode |= dir ? 0055 : 0044;
  }
  if (write) {
    mode |= 0022;
  }
  return mode;
}

bool MakeDirectory(const std::string& path, mode_t mode) {
  if (!::CreateDirectoryW(Wide(path).c_str(), nullptr)) {
    return false;
  }
  SetMode(path, mode);
  return true;
}

SocketFd ListenTcp(const char* ip, int* port) {
  SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) {
    return -1;
  }
  // A listener of its own: no other socket may share the port.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr = AddressOf(ip, 0);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    ::closesocket(s);
    return -1;
  }
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return AsFd(s);
}

SocketFd AcceptTcp(SocketFd listener) {
  SOCKET s = ::accept(AsSocket(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return AsFd(s);
}

SocketFd ConnectTcp(const char* ip, int port, int receive_buffer, int /*max_segment*/) {
  // Windows has no TCP_MAXSEG to set; the small receive buffer alone keeps the window small.
  SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) {
    return -1;
  }
  if (receive_buffer > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                 sizeof receive_buffer);
  }
  sockaddr_in a = AddressOf(ip, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return -1;
  }
  return AsFd(s);
}

bool WaitReadable(SocketFd fd, int timeout_ms) {
  WSAPOLLFD p{AsSocket(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

long RecvSome(SocketFd fd, void* buf, std::size_t size) {
  const int n = ::recv(AsSocket(fd), static_cast<char*>(buf),
                       static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long SendSome(SocketFd fd, const void* data, std::size_t size) {
  const int n = ::send(AsSocket(fd), static_cast<const char*>(data),
                       static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void ShutdownSend(SocketFd fd) { ::shutdown(AsSocket(fd), SD_SEND); }

void CloseSocket(SocketFd fd) {
  if (fd != -1) {
    ::closesocket(AsSocket(fd));
  }
}

void ResetSocket(SocketFd fd) {
  linger l{1, 0};
  ::setsockopt(AsSocket(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  ::closesocket(AsSocket(fd));
}

std::string OutsideIPv4Address() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  if (::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                             list, &size) != NO_ERROR) {
    return {};
  }
  for (auto* a = list; a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) {
        continue;
      }
      char text[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      if (!std::string_view(text).starts_with("127.")) {
        return text;
      }
    }
  }
  return {};
}

int FreeTcpPort() {
  SOCKET s = NewSocket();
  sockaddr_in addr = AddressOf("127.0.0.1", 0);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::closesocket(s);
  return port;
}

bool TcpPortAccepts(const char* ip, int port) {
  SocketFd fd = ConnectTcp(ip, port);
  CloseSocket(fd);
  return fd != -1;
}

std::string HostProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/usr/local/bin/"}) {
    const std::string host = std::string(dir) + name;
    const std::string local = PathOfHost(host);
    if (local.empty()) {
      continue;
    }
    const DWORD attrs = ::GetFileAttributesW(Wide(local).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return host;
    }
  }
  return "";
}

std::string PathOfHost(const std::string& host_path) {
  auto to_dos = WineExport<ToDosFn>("wine_get_dos_file_name");
  if (to_dos == nullptr) {
    return "";
  }
  wchar_t* dos = to_dos(host_path.c_str());
  if (dos == nullptr) {
    return "";
  }
  const std::string out = Utf8(std::filesystem::path(dos));
  ::HeapFree(::GetProcessHeap(), 0, dos);
  return out;
}

std::string HostPath(const std::string& path) {
  auto to_unix = WineExport<ToUnixFn>("wine_get_unix_file_name");
  if (to_unix == nullptr) {
    return "";
  }
  char* unix_path = to_unix(Wide(path).c_str());
  if (unix_path == nullptr) {
    return "";
  }
  std::string out = unix_path;
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return out;
}

}  // namespace corvane::testing
