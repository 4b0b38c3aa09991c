#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.h"

namespace corvane::fs {
namespace {

// Runs body with the given umask and restores the previous one.
template <class F>
void WithUmask(mode_t mask, F body) {
  mode_t old = ::umask(mask);
  body();
  ::umask(old);
}

TEST(FsTest, UniqueFdClosesOnceAndMoves) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd a(raw);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  EXPECT_FALSE(b.Close());
  EXPECT_FALSE(b);
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // really closed
}

TEST(FsTest, LstatReportsTheLinkItself) {
  TempDir dir;
  dir.WriteFile("f", "x", 0640);
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
  struct Case {
    std::string Name;
    fs::Kind Kind;
  } cases[] = {
      {"f", Kind::kRegular}, {"l", Kind::kSymlink}, {"p", Kind::kOther}, {"", Kind::kDirectory}};
  for (const auto& c : cases) {
    auto info = Lstat(dir / c.Name);
    ASSERT_TRUE(info) << c.Name;
    EXPECT_EQ(info->Kind, c.Kind) << c.Name;
  }
  EXPECT_EQ(Lstat(dir / "f")->Perm, 0640u);
  auto missing = Lstat(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_NE(missing.error().Message().find("none"), std::string::npos);
}

TEST(FsTest, OpenForReadRefusesLinksAndNeverBlocksOnAFifo) {
  TempDir dir;
  dir.WriteFile("f", "data");
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);

  auto link = OpenForRead(dir / "l");
  ASSERT_FALSE(link);
  EXPECT_EQ(ErrnoOf(link.error()), ELOOP);

  // A FIFO put where a file was expected opens at once; Stat on the descriptor tells.
  auto fifo = OpenForRead(dir / "p");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(Stat(fifo->get())->Kind, Kind::kOther);

  auto file = OpenForRead(dir / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(*ReadAtMost(file->get(), 3), "dat");
}

TEST(FsTest, WriteFileAtomicCreatesAndReplacesWithExactMode) {
  TempDir dir;
  WithUmask(0077, [&] { ASSERT_FALSE(WriteFileAtomic(dir.path(), "a", "one")); });
  WithUmask(0277, [&] { ASSERT_FALSE(WriteFileAtomic(dir.path(), "b", "two")); });
  dir.WriteFile("c", "old content", 0644);
  ASSERT_FALSE(WriteFileAtomic(dir.path(), "c", "new"));

  EXPECT_EQ(TempDir::ReadFile(dir / "a"), "one");
  EXPECT_EQ(TempDir::ReadFile(dir / "b"), "two");
  EXPECT_EQ(TempDir::ReadFile(dir / "c"), "new");
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(TempDir::Mode(dir / name), 0600u) << name;
  }
  EXPECT_EQ(TempDir::Names(dir.path()), (std::set<std::string>{"a", "b", "c"}));
}

TEST(FsTest, WriteFileAtomicReplacesALinkNotItsTarget) {
  TempDir dir;
  dir.WriteFile("target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(dir.path(), "link", "new"));
  EXPECT_EQ(TempDir::ReadFile(dir / "target"), "keep");
  EXPECT_EQ(Lstat(dir / "link")->Kind, Kind::kRegular);
}

TEST(FsTest, InterruptedWriteKeepsOldContentAndLeavesNoTemporaryFile) {
  const Error injected = Error::New("injected");
  struct Case {
    const char* Step;
    Error WriteFaults::*fault;
  } cases[] = {
      {"write", &WriteFaults::Write},
      {"sync", &WriteFaults::Sync},
      {"close", &WriteFaults::Close},
      {"rename", &WriteFaults::Rename},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.WriteFile("config.json", "old");
    WriteFaults faults;
    faults.*c.fault = injected;
    Error err = WriteFileAtomic(dir.path(), "config.json", "new", &faults);
    EXPECT_TRUE(Is(err, injected)) << c.Step;
    EXPECT_EQ(TempDir::ReadFile(dir / "config.json"), "old") << c.Step;
    EXPECT_EQ(TempDir::Names(dir.path()), std::set<std::string>{"config.json"}) << c.Step;
  }
}

TEST(FsTest, AWriteRemovesLeftoversOfDeadWritersOnly) {
  TempDir dir;
  // A writer killed between creating its temporary file and the rename leaves this behind,
  // holding what it was writing then.
  const std::string stale = ".corvane-0123456789abcdef";
  dir.WriteFile(stale, "crv_replaced_key");
  // A live writer's file: its lock is held (as WriteFileAtomic holds it until the rename).
  const std::string live = ".corvane-fedcba9876543210";
  dir.WriteFile(live, "in progress");
  UniqueFd holder(::open((dir / live).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  // Names outside the exact pattern are not ours to remove, nor is a link with our pattern.
  for (const char* other : {".corvane-notours", ".corvane-0123456789ABCDEF",
                            ".corvane-0123456789abcdef0", "corvane-0123456789abcdef"}) {
    dir.WriteFile(other, "x");
  }
  const std::string link = ".corvane-00000000000000ff";
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / link).c_str()), 0);
  dir.WriteFile("target", "keep");

  ASSERT_FALSE(WriteFileAtomic(dir.path(), "api_key", "crv_new"));
  EXPECT_EQ(TempDir::Names(dir.path()),
            (std::set<std::string>{"api_key", live, ".corvane-notours", ".corvane-0123456789ABCDEF",
                                   ".corvane-0123456789abcdef0", "corvane-0123456789abcdef", link,
                                   "target"}));

  // Once its writer is gone, the next write removes it too.
  holder.reset();
  ASSERT_FALSE(WriteFileAtomic(dir.path(), "api_key", "crv_newer"));
  EXPECT_EQ(TempDir::Names(dir.path()).count(live), 0u);
  EXPECT_EQ(TempDir::ReadFile(dir / "api_key"), "crv_newer");
}

TEST(FsTest, WriteFileAtomicIntoAMissingDirectoryFails) {
  TempDir dir;
  Error err = WriteFileAtomic(dir / "missing", "f", "x");
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
}

TEST(FsTest, CreateExclusiveNeverReplacesAnything) {
  TempDir dir;
  WithUmask(0277, [&] { ASSERT_FALSE(CreateExclusive(dir / "new", "text")); });
  EXPECT_EQ(TempDir::ReadFile(dir / "new"), "text");
  EXPECT_EQ(TempDir::Mode(dir / "new"), 0600u);

  dir.WriteFile("existing", "keep", 0644);
  EXPECT_EQ(ErrnoOf(CreateExclusive(dir / "existing", "x")), EEXIST);
  EXPECT_EQ(TempDir::ReadFile(dir / "existing"), "keep");
  EXPECT_EQ(TempDir::Mode(dir / "existing"), 0644u);

  // Not even through a dangling link: nothing may appear at its target.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(CreateExclusive(dir / "dangling", "x"));
  EXPECT_FALSE(TempDir::Names(dir.path()).contains("elsewhere"));
}

TEST(FsTest, CreateExclusiveRemovesItsPartialFileOnFailure) {
  TempDir dir;
  const Error injected = Error::New("injected");
  WriteFaults faults;
  faults.Sync = injected;
  EXPECT_TRUE(Is(CreateExclusive(dir / "t.md", "text", &faults), injected));
  EXPECT_TRUE(TempDir::Names(dir.path()).empty());
}

TEST(FsTest, MkdirAllCreatesParentsAndRefusesAFileInTheWay) {
  TempDir dir;
  ASSERT_FALSE(MkdirAll(dir / "a/b/c", 0700));
  EXPECT_EQ(Lstat(dir / "a/b/c")->Kind, Kind::kDirectory);
  EXPECT_FALSE(MkdirAll(dir / "a/b/c", 0700));  // existing is fine
  dir.WriteFile("file", "");
  EXPECT_EQ(ErrnoOf(MkdirAll(dir / "file", 0700)), ENOTDIR);
  EXPECT_EQ(ErrnoOf(MkdirAll(dir / "file/sub", 0700)), ENOTDIR);
}

}  // namespace
}  // namespace corvane::fs
