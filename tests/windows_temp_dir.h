#pragma once

// A fresh directory under the fixtures' temporary folder (testing::TempBase) for the
// Windows-only tests, removed with everything in it when dropped.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>

#include "testing/fixture_os.h"

class WindowsTempDir {
 public:
  WindowsTempDir() {
    // Private, as the fixtures' own directories are: under Wine a directory made private
    // inside one that others may read gets their access back (testing::TempBase).
    const std::string made = corvane::testing::MakeUniqueDirectory(corvane::testing::TempBase());
    path_ = std::filesystem::path(std::u8string(made.begin(), made.end()));
  }
  WindowsTempDir(const WindowsTempDir&) = delete;
  WindowsTempDir& operator=(const WindowsTempDir&) = delete;
  ~WindowsTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  // The directory as the program names paths: UTF-8 with "/" separators.
  std::string Path() const { return Utf8(path_); }
  std::string operator/(const std::string& name) const { return Path() + "/" + name; }

 private:
  static std::string Utf8(const std::filesystem::path& p) {
    const std::u8string s = p.generic_u8string();
    return std::string(s.begin(), s.end());
  }

  std::filesystem::path path_;
};
