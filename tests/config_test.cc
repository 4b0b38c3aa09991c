/*
 * Exercises the private settings store through its public functions: permission checks on single
 * paths, reading and writing named files in a settings directory, strict JSON decoding and ordered
 * encoding of settings, the local proxy token, transcript export and the choice of the default
 * settings directory. Each fixture test gets a fresh scratch directory holding a 0700
 * subdirectory, and files are put there with explicit modes, so every case starts from a known
 * permission state. Several tests change modes partway through and restore them, because later
 * steps also check the directory. Tests that need symbolic links run their link-free checks first,
 * then skip when links cannot be made.
 */
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "client/config/config_dir.h"
#include "client/config/local_token.h"
#include "client/config/private_files.h"
#include "client/config/settings.h"
#include "platform/fs.h"
#include "temp_dir.h"
#include "testing/fixture_os.h"

namespace corvane::config {
namespace {

using corvane::testing::CanMakeSymlinks;
using corvane::testing::kWindows;
using corvane::testing::MakeSymlink;
using corvane::testing::SetMode;

// A private settings directory "cfg" inside a scratch directory.
class ConfigTest : public ::testing::Test {
 protected:
  // The directory starts at 0700, the one directory mode accepted on every platform, so each test
  // begins from an accepted state.
  ConfigTest() : dir_(tmp_.MakeDir("cfg", 0700)) {}

  // Returns the full path of the written file; table-driven tests reuse one name, so each case
  // rewrites the same file.
  std::string Put(const std::string& name, const std::string& content, mode_t mode = 0600) {
    return tmp_.WriteFile("cfg/" + name, content, mode);
  }

  // tmp_ is declared before dir_ and is therefore constructed first, which the constructor's call
  // to tmp_.MakeDir requires.
  TempDir tmp_;
  std::string dir_;
};

TEST_F(ConfigTest, PrivateAcceptsOnlyExactModesAndRealFiles) {
  std::string file = Put("f", "x");
  // Made with mode 0600, a file's mode, so its refusal as a file can only come from its type.
  tmp_.MakeDir("cfg/sub", 0600);
  // On Windows a mode stands for a DACL (testing::SetMode): what counts there is whether anyone
  // but the user and SYSTEM is granted access; the owner's own bits have no counterpart.
  struct Case {
    std::string Path;
    mode_t Mode;  // applied to path first when non-zero
    bool Dir;
    bool OK;
    // Differs from OK only for modes that narrow the owner's own bits (0400, 0700 on a file, 0500
    // on a directory), which pass on Windows.
    bool OKOnWindows;
  } cases[] = {
      {file, 0600, false, true, true},
      {file, 0644, false, false, false},
      {file, 0640, false, false, false},
      {file, 0400, false, false, true},
      {file, 0700, false, false, true},
      {tmp_ / "cfg/sub", 0, false, false, false},  // a directory where a file is expected
      {file, 0600, true, false, false},            // a file where a directory is expected
      {dir_, 0700, true, true, true},
      {dir_, 0755, true, false, false},
      {dir_, 0500, true, false, true},
  };
  // Cases share one file and one directory and apply their modes in order; the mode-0 row leaves
  // its path's mode unchanged.
  for (const auto& c : cases) {
    if (c.Mode) {
      SetMode(c.Path, c.Mode);
    }
    Error err = Private(c.Path, c.Dir);
    if (kWindows ? c.OKOnWindows : c.OK) {
      EXPECT_FALSE(err) << c.Path << " " << std::oct << c.Mode << ": " << err.Message();
    } else {
      // A refusal must be ErrNotPrivate specifically; a refusal for any other reason fails the
      // case.
      EXPECT_TRUE(Is(err, ErrNotPrivate)) << c.Path << " " << std::oct << c.Mode;
    }
  }
  // The last case leaves the directory at 0500.
  SetMode(dir_, 0700);
  EXPECT_EQ(ErrNotPrivate.Message(),
            "private file permissions required: directory 0700, files 0600; no symlinks");
}

TEST_F(ConfigTest, PrivateRefusesLinksToGoodFilesAndSpecialFiles) {
  if (!kWindows) {  // Windows has no FIFOs in its file system
    ASSERT_TRUE(corvane::testing::MakeFifo(tmp_ / "cfg/fifo"));
    // Refused because only regular files are accepted, whatever the mode.
    EXPECT_TRUE(Is(Private(tmp_ / "cfg/fifo", false), ErrNotPrivate));  // not a regular file
  }
  if (!CanMakeSymlinks()) {
    GTEST_SKIP() << corvane::testing::kNoSymlinks;
  }
  // Both targets pass on their own (a 0600 file, the 0700 directory), so each refusal below can
  // only come from the link.
  ASSERT_TRUE(MakeSymlink(Put("f", "x"), tmp_ / "cfg/link"));
  ASSERT_TRUE(MakeSymlink(dir_, tmp_ / "dirlink"));
  EXPECT_TRUE(Is(Private(tmp_ / "cfg/link", false), ErrNotPrivate));
  EXPECT_TRUE(Is(Private(tmp_ / "dirlink", true), ErrNotPrivate));
}

TEST_F(ConfigTest, PrivateReportsAMissingPathAsMissingNotUnsafe) {
  // Absence gives the file system's not-exist error rather than ErrNotPrivate, so callers can tell
  // a missing file from a refused one.
  Error err = Private(tmp_ / "cfg/none", false);
  EXPECT_TRUE(fs::IsNotExist(err));
  EXPECT_FALSE(Is(err, ErrNotPrivate));
}

TEST_F(ConfigTest, ReadChecksTheFileAndItsDirectory) {
  Put("ok", "content");
  EXPECT_EQ(*Read(dir_, "ok"), "content");

  Put("loose", "content", 0644);
  EXPECT_TRUE(Is(Read(dir_, "loose").error(), ErrNotPrivate));

  // A loose directory makes even the good file "ok" unreadable: Read checks the directory as well
  // as the file.
  SetMode(dir_, 0755);
  EXPECT_TRUE(Is(Read(dir_, "ok").error(), ErrNotPrivate));
  SetMode(dir_, 0700);

  EXPECT_TRUE(fs::IsNotExist(Read(dir_, "missing").error()));
  // Refused with ErrBadFileName although "../cfg/ok" leads back to the good file.
  EXPECT_TRUE(Is(Read(dir_, "../cfg/ok").error(), ErrBadFileName));

  if (!CanMakeSymlinks()) {
    GTEST_SKIP() << corvane::testing::kNoSymlinks;
  }
  ASSERT_TRUE(MakeSymlink(tmp_ / "cfg/ok", tmp_ / "cfg/link"));
  EXPECT_TRUE(Is(Read(dir_, "link").error(), ErrNotPrivate));
  // The directory itself reached through a link is refused too.
  ASSERT_TRUE(MakeSymlink(dir_, tmp_ / "dirlink"));
  EXPECT_TRUE(Is(Read(tmp_ / "dirlink", "ok").error(), ErrNotPrivate));
}

TEST_F(ConfigTest, ReadTakesSixteenMebibytesAndNotOneByteMore) {
  // Exactly kMaxFileSize is read in full; one byte more fails with ErrFileTooLarge instead of a
  // truncated read.
  for (std::size_t size : {kMaxFileSize, kMaxFileSize + 1}) {
    // Put recreates the file empty each round; resize_file then extends it with zero bytes to the
    // exact size.
    std::string path = Put("big", "");
    std::filesystem::resize_file(path, size);
    auto data = Read(dir_, "big");
    if (size == kMaxFileSize) {
      ASSERT_TRUE(data) << data.error().Message();
      EXPECT_EQ(data->size(), kMaxFileSize);
    } else {
      ASSERT_FALSE(data);
      EXPECT_TRUE(Is(data.error(), ErrFileTooLarge));
      EXPECT_EQ(data.error().Message(), "private file too large");
    }
  }
}

TEST_F(ConfigTest, WriteTightensTheDirectoryAndCreatesMissingOnes) {
  SetMode(dir_, 0755);
  // Unlike Read, which refuses a 0755 directory, Write narrows it to 0700; the returned Error is
  // false on success.
  ASSERT_FALSE(Write(dir_, "config.json", "{}"));
  EXPECT_EQ(TempDir::Mode(dir_), 0700u);
  EXPECT_EQ(TempDir::Mode(tmp_ / "cfg/config.json"), 0600u);

  const std::string fresh = tmp_ / "a/b/corvane";
  // None of the three directory levels exists beforehand; Write creates them.
  ASSERT_FALSE(Write(fresh, "proxy_token", "t"));
  EXPECT_EQ(TempDir::Mode(fresh), 0700u);
  EXPECT_EQ(TempDir::ReadFile(fresh + "/proxy_token"), "t");
  // The listing shows only the target, so no temporary or leftover file remains beside it.
  EXPECT_EQ(TempDir::Names(fresh), std::set<std::string>{"proxy_token"});
}

TEST_F(ConfigTest, WriteRefusesAnUnsafeTargetAndLeavesItAlone) {
  Put("config.json", "old", 0644);
  // A 0644 target is refused, not rewritten or given a new mode, and keeps its content "old".
  EXPECT_TRUE(Is(Write(dir_, "config.json", "new"), ErrNotPrivate));
  EXPECT_EQ(TempDir::ReadFile(tmp_ / "cfg/config.json"), "old");

  if (!CanMakeSymlinks()) {
    GTEST_SKIP() << corvane::testing::kNoSymlinks;
  }
  std::string outside = tmp_.WriteFile("outside", "keep");
  ASSERT_TRUE(MakeSymlink(outside, tmp_ / "cfg/history.json"));
  // The link points outside the directory; Write refuses it rather than following it, and the
  // outside file keeps "keep".
  EXPECT_TRUE(Is(Write(dir_, "history.json", "new"), ErrNotPrivate));
  EXPECT_EQ(TempDir::ReadFile(outside), "keep");
  // No temporary file is left behind by the refused write.
  EXPECT_EQ(TempDir::Names(dir_), (std::set<std::string>{"config.json", "history.json"}));
}

TEST_F(ConfigTest, ASettingsDirectoryThatIsALinkOrAFileIsRefused) {
  tmp_.WriteFile("plain", "");
  // A plain file and, where links can be made, a link to the good directory must both be refused
  // with ErrDirNotDir.
  std::vector<std::string> dirs = {tmp_ / "plain"};
  if (CanMakeSymlinks()) {
    ASSERT_TRUE(MakeSymlink(dir_, tmp_ / "dirlink"));
    dirs.push_back(tmp_ / "dirlink");
  }
  for (const std::string& dir : dirs) {
    Error err = Write(dir, "config.json", "{}");
    EXPECT_TRUE(Is(err, ErrDirNotDir)) << dir << ": " << err.Message();
    EXPECT_EQ(err.Message(), "config directory must be a directory, not a symlink");
  }
  // Nothing reached the real directory through the link.
  EXPECT_TRUE(TempDir::Names(dir_).empty());
  // Skipping only after the loop lets the plain-file case count even where links are unavailable.
  if (dirs.size() == 1) {
    GTEST_SKIP() << "the link case: " << corvane::testing::kNoSymlinks;
  }
}

const char* const kValidConfig =
    R"({"version": 1, "base_url": "https://api.corvane.example/v1", "key_store": "keychain"})";

TEST_F(ConfigTest, LoadDecodesStrictly) {
  struct Case {
    std::string Content;
    Error Want;  // none: loads
  } cases[] = {
      {kValidConfig, {}},
      {R"({"max_tokens":0,"version":1,"base_url":"u","tor":true,"socks":"127.0.0.1:9050",)"
       R"("key_store":"file","model":"m"})",
       {}},
      {"\n  " + std::string(kValidConfig) + "\n\n", {}},
      {R"({"version":1,"base_url":"u","key_store":"env","model":null})", {}},
      {R"({"version":1,"base_url":"u","key_store":"env","extra":1})", ErrInvalidConfig},
      {R"({"version":1,"base_url":"u","key_store":"env","Version":1})", ErrInvalidConfig},
      {std::string(kValidConfig) + kValidConfig, ErrInvalidConfig},
      {std::string(kValidConfig) + " x", ErrInvalidConfig},
      {R"({"version":2,"base_url":"u","key_store":"env"})", ErrInvalidConfig},
      {R"({"base_url":"u","key_store":"env"})", ErrInvalidConfig},
      {R"({"version":1,"base_url":"","key_store":"env"})", ErrInvalidConfig},
      {R"({"version":1,"base_url":"u","key_store":"env","max_tokens":-1})", ErrInvalidConfig},
      {R"({"version":1,"base_url":"u","key_store":"env","max_tokens":1.5})", ErrInvalidConfig},
      {R"({"version":"1","base_url":"u","key_store":"env"})", ErrInvalidConfig},
      {R"({"version":1,"base_url":"u","key_store":"env","tor":"yes"})", ErrInvalidConfig},
      {R"({"version":1,"base_url":"u","key_store":"env")", ErrInvalidConfig},
      {"[]", ErrInvalidConfig},
      {"null", ErrInvalidConfig},
      {"", ErrInvalidConfig},
      {R"({"version":1,"base_url":"u","key_store":"Keychain"})", ErrUnknownKeyStore},
      {R"({"version":1,"base_url":"u","key_store":""})", ErrUnknownKeyStore},
      {R"({"version":1,"base_url":"u"})", ErrUnknownKeyStore},
      // Validity before the key store: both wrong reports the invalid config.
      {R"({"version":3,"base_url":"u","key_store":"vault"})", ErrInvalidConfig},
  };
  // Rejected: unknown or differently-cased members, trailing content, a version other than 1, a
  // missing or empty base_url, negative or fractional max_tokens, wrongly typed values, and
  // non-object input. An absent, empty or differently-cased key_store gives ErrUnknownKeyStore
  // instead.
  for (const auto& c : cases) {
    Put("config.json", c.Content);
    auto loaded = Load(dir_);
    if (!c.Want) {
      ASSERT_TRUE(loaded) << c.Content << ": " << loaded.error().Message();
      // A successful load yields an optional, which must hold a value whenever a config file
      // exists.
      EXPECT_TRUE(loaded->has_value()) << c.Content;
    } else {
      ASSERT_FALSE(loaded) << c.Content;
      EXPECT_TRUE(Is(loaded.error(), c.Want)) << c.Content << ": " << loaded.error().Message();
    }
  }
  EXPECT_EQ(ErrInvalidConfig.Message(), "invalid config; run corvane init");
  EXPECT_EQ(ErrUnknownKeyStore.Message(), "unknown key store; run corvane init");
}

TEST_F(ConfigTest, LoadWithoutAFileFindsNothingAndUnsafeFilesAreRefused) {
  // A missing file and a missing directory are not errors; both give an empty optional.
  auto none = Load(dir_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto no_dir = Load(tmp_ / "missing");
  ASSERT_TRUE(no_dir);
  EXPECT_FALSE(no_dir->has_value());

  Put("config.json", kValidConfig, 0644);
  // A loose file is refused even inside a good directory; the next steps show the reverse.
  EXPECT_TRUE(Is(Load(dir_).error(), ErrNotPrivate));
  SetMode(tmp_ / "cfg/config.json", 0600);
  SetMode(dir_, 0755);
  EXPECT_TRUE(Is(Load(dir_).error(), ErrNotPrivate));
}

TEST_F(ConfigTest, SaveWritesMembersInOrderAndLeavesOutEmptyOnes) {
  Settings minimal;
  minimal.BaseURL = "https://api.corvane.example/v1";
  minimal.KeyStore = KeyStoreKind::kKeychain;
  // Empty optional members (max_tokens, socks, model) are left out, while tor is written even when
  // false.
  ASSERT_FALSE(Save(dir_, minimal));
  // Save leaves Version at 1 on the passed settings.
  EXPECT_EQ(minimal.Version, 1);
  EXPECT_EQ(TempDir::ReadFile(tmp_ / "cfg/config.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"base_url\": \"https://api.corvane.example/v1\",\n"
            "  \"tor\": false,\n"
            "  \"key_store\": \"keychain\"\n"
            "}\n");

  // Version 7 is written as 1, and the reloaded settings still compare equal to full.
  Settings full{.MaxTokens = 4096,
                .Version = 7,
                .BaseURL = "http://abc.onion/v1?a=1&b=<2>",
                .Tor = true,
                .SOCKS = "127.0.0.1:9150",
                .KeyStore = KeyStoreKind::kFile,
                .Model = "llama \"3\""};
  ASSERT_FALSE(Save(dir_, full));
  EXPECT_EQ(TempDir::ReadFile(tmp_ / "cfg/config.json"),
            "{\n"
            "  \"max_tokens\": 4096,\n"
            "  \"version\": 1,\n"
            "  \"base_url\": \"http://abc.onion/v1?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"tor\": true,\n"
            "  \"socks\": \"127.0.0.1:9150\",\n"
            "  \"key_store\": \"file\",\n"
            "  \"model\": \"llama \\\"3\\\"\"\n"
            "}\n");
  auto back = Load(dir_);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, full);
  EXPECT_EQ(TempDir::Mode(tmp_ / "cfg/config.json"), 0600u);
}

TEST_F(ConfigTest, LocalTokenIsMadeOnceAndReused) {
  const std::string fresh = tmp_ / "new/corvane";
  auto first = LocalToken(fresh);
  ASSERT_TRUE(first) << first.error().Message();
  // 64 hex digits encode 32 bytes; a fresh token uses lowercase digits only.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(TempDir::ReadFile(fresh + "/proxy_token"), *first);
  EXPECT_EQ(TempDir::Mode(fresh + "/proxy_token"), 0600u);
  // The second call returns the saved token instead of making a new one.
  auto second = LocalToken(fresh);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Another directory gets its own token.
  EXPECT_NE(*LocalToken(tmp_ / "other"), *first);
}

TEST_F(ConfigTest, LocalTokenTakesOnlyExactlySixtyFourHexDigits) {
  // Uppercase and mixed case pass and are returned exactly as stored.
  const std::string upper(64, 'A');
  const std::string mixed = std::string(32, 'f') + std::string(32, 'E');
  struct Case {
    std::string Content;
    bool OK;
  } cases[] = {
      {upper, true},  // returned as written, not lower-cased
      {mixed, true},
      {upper + "\n", false},
      {" " + upper, false},
      {std::string(63, 'a'), false},
      {std::string(66, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Put rewrites the token file with mode 0600, so only its content decides each case.
    Put("proxy_token", c.Content);
    auto token = LocalToken(dir_);
    if (c.OK) {
      ASSERT_TRUE(token) << c.Content;
      EXPECT_EQ(*token, c.Content);
    } else {
      ASSERT_FALSE(token) << c.Content;
      EXPECT_TRUE(Is(token.error(), ErrInvalidToken)) << c.Content;
    }
    EXPECT_EQ(TempDir::ReadFile(tmp_ / "cfg/proxy_token"), c.Content);  // never repaired
  }
  // A well-formed token in a loose file is still refused.
  Put("proxy_token", upper, 0644);
  EXPECT_TRUE(Is(LocalToken(dir_).error(), ErrNotPrivate));
}

TEST_F(ConfigTest, LocalTokenThatCannotBeSavedSaysSo) {
  // The settings "directory" is a link: nothing is found there and nothing may be written.
  if (!CanMakeSymlinks()) {
    GTEST_SKIP() << corvane::testing::kNoSymlinks;
  }
  ASSERT_TRUE(MakeSymlink(dir_, tmp_ / "dirlink"));
  // Nothing is found through the link, so a new token is made, but saving it fails.
  auto token = LocalToken(tmp_ / "dirlink");
  ASSERT_FALSE(token);
  // The save error gains the prefix "save local token: " and still matches ErrDirNotDir.
  EXPECT_EQ(token.error().Message(),
            "save local token: config directory must be a directory, not a symlink");
  EXPECT_TRUE(Is(token.error(), ErrDirNotDir));
  // The refused save wrote nothing into the real directory behind the link.
  EXPECT_TRUE(TempDir::Names(dir_).empty());
}

TEST_F(ConfigTest, ExportCreatesNewPrivateFilesOnly) {
  const std::string path = tmp_ / "chat.md";
  ASSERT_FALSE(Export(path, "# transcript\n"));
  EXPECT_EQ(TempDir::ReadFile(path), "# transcript\n");
  EXPECT_EQ(TempDir::Mode(path), 0600u);

  // Export only creates new files: an existing path fails with EEXIST and keeps its first content.
  Error again = Export(path, "other");
  EXPECT_EQ(fs::ErrnoOf(again), EEXIST) << again.Message();
  EXPECT_EQ(TempDir::ReadFile(path), "# transcript\n");

  // Unlike Write, Export does not create missing parent directories.
  EXPECT_TRUE(fs::IsNotExist(Export(tmp_ / "no/such/dir.md", "x")));
}

TEST(DefaultConfigDirTest, PrefersAnAbsoluteXdgConfigHome) {
  // The home directory is $HOME on POSIX systems and %USERPROFILE% on Windows, where an absolute
  // path starts with a drive.
  const std::string home = kWindows ? "USERPROFILE" : "HOME";
  // On Windows the drive prefix makes these paths absolute; on POSIX the leading slash does.
  const std::string root = kWindows ? "C:" : "";
  struct Case {
    std::map<std::string, std::string, std::less<>> Env;
    std::string Want;  // empty: fails (on Windows: the profile folder the system names)
  } cases[] = {
      {{{"XDG_CONFIG_HOME", root + "/x/cfg"}, {home, root + "/home/u"}}, root + "/x/cfg/corvane"},
      {{{"XDG_CONFIG_HOME", root + "/x/cfg/"}, {home, root + "/home/u"}}, root + "/x/cfg/corvane"},
      {{{"XDG_CONFIG_HOME", "rel/cfg"}, {home, root + "/home/u"}},
       root + "/home/u/.config/corvane"},
      {{{"XDG_CONFIG_HOME", "./cfg"}, {home, root + "/home/u"}}, root + "/home/u/.config/corvane"},
      {{{home, root + "/home/u"}}, root + "/home/u/.config/corvane"},
      {{{"XDG_CONFIG_HOME", root + "/x"}}, root + "/x/corvane"},
      {{{"XDG_CONFIG_HOME", "rel"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment; here an unset variable and an empty one look the
    // same.
    auto getenv = [&](std::string_view name) {
      auto it = c.Env.find(name);
      return it == c.Env.end() ? std::string() : it->second;
    };
    auto dir = DefaultConfigDir(getenv);
    // Rows that expect failure still succeed on Windows, using the system's profile folder.
    if (c.Want.empty() && kWindows) {
      // Without %USERPROFILE% the system still knows the profile folder.
      ASSERT_TRUE(dir) << dir.error().Message();
      EXPECT_TRUE(dir->ends_with("/.config/corvane")) << *dir;
    } else if (c.Want.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().Message(), "no home directory for the config: $HOME is not defined");
    } else {
      ASSERT_TRUE(dir);
      EXPECT_EQ(*dir, c.Want);
    }
  }
}

}  // namespace
}  // namespace corvane::config
