#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "testing/fixture_os.h"

// A fresh directory under $TMPDIR (or /tmp; the user's temporary folder on Windows), removed
// with everything in it when dropped. Paths use "/" on every system.
class TempDir {
 public:
  TempDir() : path_(corvane::testing::MakeUniqueDirectory(corvane::testing::TempBase())) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Loosen modes first so that a test that removed permissions cannot block clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        corvane::testing::SetMode(it->path().string(), 0700);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Creates a file with the given content and mode (mode set after creation, so the umask
  // does not interfere).
  std::string WriteFile(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    std::string p = *this / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    corvane::testing::SetMode(p, mode);
    return p;
  }

  std::string MakeDir(const std::string& name, mode_t mode = 0700) const {
    std::string p = *this / name;
    corvane::testing::MakeDirectory(p, mode);
    return p;
  }

  static std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static mode_t Mode(const std::string& p) { return corvane::testing::ModeOf(p); }

  // The names in a directory, "." and ".." left out.
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};
