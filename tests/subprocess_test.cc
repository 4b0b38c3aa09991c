#include "platform/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "temp_dir.h"

namespace corvane::subprocess {
namespace {

using namespace std::chrono_literals;

TEST(SubprocessTest, FeedsInputAndCollectsBothStreamsAndStatus) {
  Options options;
  options.Input = "line one\nline two";
  auto out = subprocess::Run(Context::Background(), {"sh", "-c", "cat; printf 'oops' >&2; exit 3"},
                             options);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Out, "line one\nline two");
  EXPECT_EQ(out->Err, "oops");
  EXPECT_EQ(out->ExitCode, 3);
  EXPECT_FALSE(out->Success());
}

TEST(SubprocessTest, ArgumentsReachTheProgramUninterpreted) {
  const std::string tricky = "$(touch /tmp/never) `id` *; 'quoted' \"x\"\n\\";
  auto out = subprocess::Run(Context::Background(), {"printf", "%s", tricky});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Out, tricky);
  EXPECT_EQ(out->ExitCode, 0);
}

TEST(SubprocessTest, LargeStreamsBothWaysDoNotDeadlock) {
  Options options;
  options.Input.assign(3 << 20, 'x');
  options.MaxOutput = 4 << 20;
  // cat writes while we are still writing its input: both directions must make progress.
  auto out = subprocess::Run(Context::Background(), {"cat"}, options);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Out.size(), options.Input.size());
}

TEST(SubprocessTest, AProgramThatIgnoresItsInputIsNotAnError) {
  Options options;
  options.Input.assign(1 << 20, 'x');
  auto out = subprocess::Run(Context::Background(), {"true"}, options);
  ASSERT_TRUE(out) << out.error().Message();  // and no SIGPIPE took the test process down
  EXPECT_TRUE(out->Success());
}

TEST(SubprocessTest, TooMuchOutputIsRefused) {
  Options options;
  options.MaxOutput = 1000;
  auto out = subprocess::Run(Context::Background(), {"head", "-c", "5000", "/dev/zero"}, options);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrOutputTooLarge));
}

TEST(SubprocessTest, EndOfContextKillsTheProgramAndItsHelpers) {
  TempDir dir;
  const std::string pidfile = dir / "pid";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  ScopeGuard release(cancel);
  auto start = Clock::now();
  // The shell starts a helper and waits for it: both must go.
  auto out = subprocess::Run(ctx, {"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", pidfile});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 10s);
  pid_t helper = std::stoi(TempDir::ReadFile(pidfile));
  // The helper was killed with the group; it may linger briefly as a zombie of init.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat = TempDir::ReadFile("/proc/" + std::to_string(helper) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(gone);
}

TEST(SubprocessTest, AnEndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  TempDir dir;
  auto out = subprocess::Run(ctx, {"touch", dir / "made"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrCanceled));
  EXPECT_TRUE(TempDir::Names(dir.Path()).empty());
}

TEST(SubprocessTest, OutputHeldOpenByALeftoverProcessDoesNotHoldUpTheResult) {
  // The program exits at once but leaves a process that keeps its standard output open.
  auto out = subprocess::Run(Context::Background(), {"sh", "-c", "sleep 3 & echo $!"});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Success());
  pid_t leftover = std::stoi(out->Out);
  ::kill(leftover, SIGKILL);
}

TEST(SubprocessTest, EnvironmentCanBeReplaced) {
  Options options;
  options.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=this"};
  auto out = subprocess::Run(Context::Background(), {"sh", "-c", "echo \"$ONLY:${HOME:-unset}\""},
                             options);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Out, "this:unset\n");
}

TEST(SubprocessTest, LookPathSearchesOnlyAbsoluteDirectories) {
  TempDir dir;
  dir.MakeDir("bin");
  dir.WriteFile("bin/tool", "#!/bin/sh\n", 0700);
  dir.WriteFile("bin/plain", "", 0600);
  const std::string bin = dir / "bin";
  struct Case {
    std::string name, path_list, want;  // want empty: not found
  } cases[] = {
      {"tool", "/nonexistent:" + bin, bin + "/tool"},
      {"tool", "::/nonexistent:" + bin + "/", bin + "/tool"},
      {"plain", bin, ""},       // not executable
      {"bin", dir.Path(), ""},  // a directory
      {"tool", "", ""},
      {bin + "/tool", "", bin + "/tool"},  // a path is taken as it is
      {"missing", "/usr/bin:/bin", ""},
  };
  for (const auto& c : cases) {
    auto found = LookPath(c.name, c.path_list);
    if (c.want.empty()) {
      ASSERT_FALSE(found) << c.name << " in " << c.path_list;
      EXPECT_TRUE(Is(found.error(), ErrNotFound));
    } else {
      ASSERT_TRUE(found) << c.name << " in " << c.path_list;
      EXPECT_EQ(*found, c.want);
    }
  }
  // A relative entry never supplies the program, even when the file is right there.
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  EXPECT_FALSE(LookPath("tool", "bin:."));
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST(SubprocessTest, AMissingProgramIsReported) {
  auto out = subprocess::Run(Context::Background(), {"corvane-no-such-program"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrNotFound));
}

}  // namespace
}  // namespace corvane::subprocess
