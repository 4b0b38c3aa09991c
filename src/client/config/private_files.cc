#include "client/config/private_files.h"

#include <cerrno>

#include "platform/fs.h"

namespace corvane::config {

const Error ErrNotPrivate =
    Error::New("private file permissions required: directory 0700, files 0600; no symlinks");
const Error ErrDirNotDir = Error::New("config directory must be a directory, not a symlink");
const Error ErrFileTooLarge = Error::New("private file too large");
const Error ErrBadFileName = Error::New("private file name must be a plain file name");

namespace {

constexpr fs::Mode kDirMode = 0700;
constexpr fs::Mode kFileMode = 0600;

bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') {
    out += '/';
  }
  out += name;
  return out;
}

// The rule itself, shared by the path check and the descriptor check: the kind, and the nine
// permission bits exactly (no group or other access at all, and the owner's own bits fixed).
Error CheckInfo(const fs::FileInfo& info, bool expect_dir) {
  if (expect_dir ? info.Kind != fs::Kind::kDirectory : info.Kind != fs::Kind::kRegular) {
    return ErrNotPrivate;
  }
  if (info.Perm != (expect_dir ? kDirMode : kFileMode)) {
    return ErrNotPrivate;
  }
  return {};
}

}  // namespace

Error Private(const std::string& path, bool expect_dir) {
  auto info = fs::Lstat(path);
  if (!info) {
    return info.error();
  }
  return CheckInfo(*info, expect_dir);
}

Error EnsureDir(const std::string& dir) {
  if (Error err = fs::MkdirAll(dir, kDirMode)) {
    if (fs::ErrnoOf(err) == ENOTDIR) {
      return ErrDirNotDir;
    }
    return err;
  }
  auto info = fs::Lstat(dir);
  if (!info) {
    return info.error();
  }
  if (info->Kind != fs::Kind::kDirectory) {
    return ErrDirNotDir;
  }
  // chmod through a descriptor opened without following links, so a directory swapped for a
  // link after the check cannot have its target's mode changed.
  auto fd = fs::OpenDir(dir);
  if (!fd) {
    int code = fs::ErrnoOf(fd.error());
    return code == ELOOP || code == ENOTDIR ? ErrDirNotDir : fd.error();
  }
  if (Error err = fs::Chmod(fd->get(), kDirMode, dir)) {
    return err;
  }
  return Private(dir, true);
}

Result<std::string> Read(const std::string& dir, std::string_view name) {
  if (!PlainName(name)) {
    return Fail(ErrBadFileName);
  }
  const std::string path = JoinPath(dir, name);
  if (Error err = Private(path, false)) {
    return Fail(err);
  }
  if (Error err = Private(dir, true)) {
    return Fail(err);
  }
  // The path may have changed since the checks: the open refuses a link and the descriptor
  // is checked again, so what is read is what passed the rule.
  auto fd = fs::OpenForRead(path);
  if (!fd) {
    if (fs::ErrnoOf(fd.error()) == ELOOP) {
      return Fail(ErrNotPrivate);
    }
    return Fail(fd.error());
  }
  auto info = fs::Stat(fd->get());
  if (!info) {
    return Fail(info.error());
  }
  if (Error err = CheckInfo(*info, false)) {
    return Fail(err);
  }
  auto data = fs::ReadAtMost(fd->get(), kMaxFileSize + 1);
  if (!data) {
    return Fail(data.error());
  }
  if (data->size() > kMaxFileSize) {
    return Fail(ErrFileTooLarge);
  }
  return std::move(*data);
}

Error Write(const std::string& dir, std::string_view name, std::string_view data) {
  if (!PlainName(name)) {
    return ErrBadFileName;
  }
  if (Error err = EnsureDir(dir)) {
    return err;
  }
  const std::string path = JoinPath(dir, name);
  if (Error err = Private(path, false); err && !fs::IsNotExist(err)) {
    return err;
  }
  return fs::WriteFileAtomic(dir, std::string(name), data);
}

Error Export(const std::string& path, std::string_view data) {
  return fs::CreateExclusive(path, data);
}

}  // namespace corvane::config
