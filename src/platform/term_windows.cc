// Windows implementation of term.h: the console.
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <mutex>

#include "platform/io.h"
#include "platform/term.h"
#include "platform/term_windows.h"
#include "platform/win32.h"

namespace corvane::term {
namespace {

// How often a wait for a key looks at the context.
constexpr DWORD kPollMillis = 50;

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

Error HiddenInputError(DWORD code) { return Error::New("hidden input: " + win32::ErrorText(code)); }

// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Removes the last UTF-8 character (backspace: without line input the console does not edit).
void EraseLast(std::string& line) {
  while (!line.empty()) {
    const auto c = static_cast<unsigned char>(line.back());
    line.pop_back();
    if ((c & 0xC0) != 0x80) {
      break;
    }
  }
}

}  // namespace

void ConsoleKeeper::KeepCodePages() {
  std::lock_guard lock(mu_);
  if (!code_pages_kept_) {
    code_pages_kept_ = true;
    input_cp_ = GetConsoleCP();
    output_cp_ = GetConsoleOutputCP();
  }
}

void ConsoleKeeper::KeepMode(HANDLE h) {
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) {
    return;
  }
  std::lock_guard lock(mu_);
  for (const auto& [kept, _] : modes_) {
    if (kept == h) {
      return;
    }
  }
  modes_.emplace_back(h, mode);
}

void ConsoleKeeper::Restore() {
  std::lock_guard lock(mu_);
  for (auto it = modes_.rbegin(); it != modes_.rend(); ++it) {
    SetConsoleMode(it->first, it->second);
  }
  modes_.clear();
  if (code_pages_kept_) {
    // 0 means that there was no console to ask: nothing to put back.
    if (input_cp_ != 0) {
      SetConsoleCP(input_cp_);
    }
    if (output_cp_ != 0) {
      SetConsoleOutputCP(output_cp_);
    }
    code_pages_kept_ = false;
  }
}

ConsoleKeeper& ProcessConsole() {
  // Never destroyed: RestoreConsole may run at exit, after static destructors have begun, and
  // from a handler thread while the main thread exits. (No atexit registration here: a first
  // use on such a thread during exit would wait for the C runtime's exit lock, which the
  // exiting thread holds while it waits for that thread.)
  static ConsoleKeeper* keeper = new ConsoleKeeper();
  return *keeper;
}

void RestoreConsole() { ProcessConsole().Restore(); }

bool IsTerminal(int fd) {
  DWORD mode = 0;
  return GetConsoleMode(HandleOf(fd), &mode) != 0;
}

bool IsCharDevice(int fd) { return GetFileType(HandleOf(fd)) == FILE_TYPE_CHAR; }

bool TakesStyling(int fd) {
  HANDLE h = HandleOf(fd);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) {
    return false;
  }
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
    return true;
  }
  // Consoles before Windows 10 refuse the mode: they get plain text.
  ProcessConsole().KeepMode(h);
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void SetUpStandardStreams() {
  for (int fd : {0, 1, 2}) {
    ::_setmode(fd, _O_BINARY);
  }
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(RestoreConsole); });
  // Only a console has code pages to set (both read as 0 without one).
  if (GetConsoleCP() != 0 || GetConsoleOutputCP() != 0) {
    ProcessConsole().KeepCodePages();
    SetConsoleCP(CP_UTF8);
    SetConsoleOutputCP(CP_UTF8);
  }
}

Result<std::string> ReadHiddenLine(const Context& ctx, int fd, std::size_t max) {
  HANDLE h = HandleOf(fd);
  DWORD saved = 0;
  if (!GetConsoleMode(h, &saved)) {
    return Fail(HiddenInputError(GetLastError()));
  }
  ProcessConsole().KeepMode(h);
  if (!SetConsoleMode(h, win32::HiddenInputMode(saved))) {
    return Fail(HiddenInputError(GetLastError()));
  }
  ScopeGuard restore([&] { SetConsoleMode(h, saved); });

  std::string line;
  char16_t high = 0;  // a high surrogate waiting for its pair
  for (;;) {
    if (ctx.Done()) {
      return Fail(ctx.Err());
    }
    const DWORD waited = WaitForSingleObject(h, kPollMillis);
    if (waited == WAIT_TIMEOUT) {
      continue;
    }
    if (waited != WAIT_OBJECT_0) {
      return Fail(HiddenInputError(GetLastError()));
    }
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!ReadConsoleInputW(h, &record, 1, &got)) {
      return Fail(HiddenInputError(GetLastError()));
    }
    if (got == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) {
      continue;
    }
    const auto c = static_cast<char16_t>(record.Event.KeyEvent.uChar.UnicodeChar);
    const WORD repeat =
        record.Event.KeyEvent.wRepeatCount == 0 ? 1 : record.Event.KeyEvent.wRepeatCount;
    if (c == 0) {
      continue;  // a key without a character (Shift, arrows)
    }
    if (c == u'\r' || c == u'\n') {
      break;
    }
    if (c == 0x1A) {  // Ctrl-Z: the console's end of input
      if (line.empty()) {
        return Fail(io::ErrEOF);
      }
      continue;
    }
    if (c == u'\b') {
      for (WORD i = 0; i < repeat; ++i) {
        EraseLast(line);
      }
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      high = c;
      continue;
    }
    char32_t point = c;
    if (c >= 0xDC00 && c <= 0xDFFF) {
      if (high == 0) {
        continue;  // a lone low surrogate: not a character
      }
      point = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (c - 0xDC00);
    }
    high = 0;
    for (WORD i = 0; i < repeat; ++i) {
      std::string one;
      AppendUtf8(one, point);
      if (line.size() + one.size() > max) {
        return Fail(Error::New("hidden input: line too long"));
      }
      line += one;
    }
  }
  return line;
}

}  // namespace corvane::term
