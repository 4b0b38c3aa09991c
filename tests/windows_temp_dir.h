#pragma once

// A fresh directory under the user's temporary folder for the Windows-only tests, removed with
// everything in it when dropped.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/sysrandom.h"

class WindowsTempDir {
 public:
  WindowsTempDir() {
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, base);
    char raw[8] = {};
    (void)corvane::SystemRandom(raw);
    std::wstring name = L"corvane-test-";
    for (char c : raw) {
      name += L"0123456789abcdef"[static_cast<unsigned char>(c) >> 4];
      name += L"0123456789abcdef"[static_cast<unsigned char>(c) & 15];
    }
    path_ = std::filesystem::path(base) / name;
    std::filesystem::create_directories(path_);
  }
  WindowsTempDir(const WindowsTempDir&) = delete;
  WindowsTempDir& operator=(const WindowsTempDir&) = delete;
  ~WindowsTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  // The directory as the program names paths: UTF-8 with "/" separators.
  std::string path() const { return Utf8(path_); }
  std::string operator/(const std::string& name) const { return path() + "/" + name; }

 private:
  static std::string Utf8(const std::filesystem::path& p) {
    const std::u8string s = p.generic_u8string();
    return std::string(s.begin(), s.end());
  }

  std::filesystem::path path_;
};
