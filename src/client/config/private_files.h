#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

// The private settings directory and its files. Every file corvane keeps between runs lives in
// one directory that must be exactly 0700 and hold regular 0600 files, none of them symbolic
// links. Reads check the path and the opened descriptor; writes replace a file atomically.
namespace corvane::config {

extern const Error ErrNotPrivate;     // the directory or a file is a link, wrong kind or mode
extern const Error ErrDirNotDir;      // the settings directory is a link or not a directory
extern const Error ErrFileTooLarge;   // a private file over kMaxFileSize
extern const Error ErrBadFileName;    // a name that is not one plain file name

inline constexpr std::size_t kMaxFileSize = 16 << 20;

// Checks path without following links: a directory with permission bits exactly 0700 when
// expect_dir, else a regular file with exactly 0600. A failing status call (for example a
// missing path) comes back unchanged, so callers can tell "missing" (fs::IsNotExist) from
// "unsafe" (ErrNotPrivate).
Error Private(const std::string& path, bool expect_dir);

// Creates dir (and missing parents) with mode 0700, tightens an existing directory to 0700,
// and checks it with Private.
Error EnsureDir(const std::string& dir);

// The content of dir/name after both have passed Private. At most kMaxFileSize bytes.
Result<std::string> Read(const std::string& dir, std::string_view name);

// Replaces dir/name atomically with data. The directory is created or tightened first; an
// existing target that is not a private file is refused and left untouched.
Error Write(const std::string& dir, std::string_view name, std::string_view data);

// Creates a new 0600 file at path, anywhere, with data; never replaces anything that exists.
Error Export(const std::string& path, std::string_view data);

}  // namespace corvane::config
