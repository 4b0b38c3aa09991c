// Windows implementation of process_guard.h. Windows writes no core files; what could carry the
// process's memory away is Windows Error Reporting (a crash dump, queued for upload) and the
// crash dialog that holds the process while it waits for the user.
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cstddef>

#include "platform/process_guard.h"
#include "platform/win32.h"

// The executable's load configuration, which the linker points the image's load-config
// directory at (GNU ld takes the symbol _load_config_used and the size from its first field;
// mingw-w64's runtime defines none). It exists for one field: DependentLoadFlags, with which
// Windows 10 1607 and later resolve the program's own imports from System32 only, instead of
// searching the program's folder first, where another user could place a bcrypt.dll or a
// crypt32.dll (not KnownDLLs, so not always taken from the system). Older systems read the
// field as reserved and search as before. The layout is the 64-bit one up to GuardFlags; every
// other field is zero, which asks for nothing (no security cookie, no control-flow guard).
// This file is linked into every program (RestrictLibrarySearch is called first thing), and
// the symbol is marked used so that the compiler keeps it.
struct CorvaneLoadConfig64 {
  DWORD Size = 0;
  DWORD TimeDateStamp = 0;
  WORD MajorVersion = 0;
  WORD MinorVersion = 0;
  DWORD GlobalFlagsClear = 0;
  DWORD GlobalFlagsSet = 0;
  DWORD CriticalSectionDefaultTimeout = 0;
  ULONGLONG DeCommitFreeBlockThreshold = 0;
  ULONGLONG DeCommitTotalFreeThreshold = 0;
  ULONGLONG LockPrefixTable = 0;
  ULONGLONG MaximumAllocationSize = 0;
  ULONGLONG VirtualMemoryThreshold = 0;
  ULONGLONG ProcessAffinityMask = 0;
  DWORD ProcessHeapFlags = 0;
  WORD CSDVersion = 0;
  WORD DependentLoadFlags = 0;
  ULONGLONG EditList = 0;
  ULONGLONG SecurityCookie = 0;
  ULONGLONG SEHandlerTable = 0;
  ULONGLONG SEHandlerCount = 0;
  ULONGLONG GuardCFCheckFunctionPointer = 0;
  ULONGLONG GuardCFDispatchFunctionPointer = 0;
  ULONGLONG GuardCFFunctionTable = 0;
  ULONGLONG GuardCFFunctionCount = 0;
  DWORD GuardFlags = 0;
};
static_assert(offsetof(CorvaneLoadConfig64, DependentLoadFlags) == 0x4E);
static_assert(offsetof(CorvaneLoadConfig64, GuardFlags) == 0x90);

extern "C" __attribute__((used)) const CorvaneLoadConfig64 _load_config_used = {
    .Size = offsetof(CorvaneLoadConfig64, GuardFlags) + sizeof(DWORD),
    .DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32,
};

namespace corvane::process {
namespace {

// A crash ends the process at once, before Windows Error Reporting can take a dump of it.
LONG WINAPI EndWithoutReport(EXCEPTION_POINTERS* info) {
  const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 1;
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

// WER_FAULT_REPORTING_FLAG_NOHEAP and WER_FAULT_REPORTING_NO_UI: should a report still be
// made, it holds no heap (where the key lives) and shows no dialog.
constexpr DWORD kWerNoHeap = 1;
constexpr DWORD kWerNoUi = 0x20;
using WerSetFlagsFn = HRESULT(WINAPI*)(DWORD);

// A bad argument to a C runtime function (a closed descriptor) makes that call fail with
// EBADF or EINVAL, as on POSIX systems, instead of ending the process through a crash report.
void IgnoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                            uintptr_t) {}

}  // namespace

Error DisableCoreDumps() {
  _set_invalid_parameter_handler(IgnoreInvalidParameter);
  // No dialog for a crash, a missing disk or a failed file open: the process ends instead.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(EndWithoutReport);
  // WerSetFlags lives in kernel32 from Windows 7 on; looked up so that its absence (an older
  // system, or Wine) is not a start-up failure.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto set_flags = kernel ? reinterpret_cast<WerSetFlagsFn>(
                                reinterpret_cast<void*>(GetProcAddress(kernel, "WerSetFlags")))
                          : nullptr;
  if (set_flags != nullptr && FAILED(set_flags(kWerNoHeap | kWerNoUi))) {
    return Error::New("limit crash reports: WerSetFlags failed");
  }
  return {};
}

Error RestrictLibrarySearch() {
  // The imports of the executable itself are resolved by the loader before this runs; what
  // the program loads later by name comes from System32 only.
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return Error::New("restrict the library search to System32: " +
                      win32::ErrorText(GetLastError()));
  }
  return {};
}

bool IsOpen(int fd) { return ::_get_osfhandle(fd) >= 0; }

bool OccupyIfClosed(int fd) {
  if (IsOpen(fd)) {
    return false;
  }
  int null = ::_open("NUL", _O_RDWR | _O_BINARY);
  if (null >= 0 && null != fd) {
    ::_dup2(null, fd);
    ::_close(null);
  }
  return true;
}

}  // namespace corvane::process
