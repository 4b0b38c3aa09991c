// The end of the session on Windows: the hidden window that turns log-off and shut-down into
// the termination signal, in this process and in a running `corvane proxy`; and the console
// state that comes back on the way out.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "http_test_util.h"
#include "platform/signals.h"
#include "platform/signals_windows.h"
#include "platform/term_windows.h"
#include "proxy_process.h"
#include "windows_temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The hidden window of the process pid, or nullptr. Other programs of this build may run at
// the same time (tests in parallel), so the window is picked by its process.
HWND SessionEndWindowOf(DWORD pid) {
  HWND hwnd = nullptr;
  while ((hwnd = FindWindowExW(nullptr, hwnd, signals::kSessionEndWindowClass, nullptr))) {
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    if (owner == pid) {
      return hwnd;
    }
  }
  return nullptr;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The window is top-level (a message-only window is not told of the session's end) and never
// shown. The question alone, and an end that another program called off (wParam FALSE), stop
// nothing; the end itself cancels what the termination signal cancels, and its handler holds
// the system back until the orderly stop is over. Dropping the window ends its thread.
TEST(SessionEnd, TheHiddenWindowTurnsTheSessionsEndIntoTheTerminationSignal) {
  auto window = signals::SessionEndWindow::Start(20000);
  ASSERT_TRUE(window) << window.error().Message();
  const HWND hwnd = SessionEndWindowOf(GetCurrentProcessId());
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(hwnd, (*window)->Window());
  EXPECT_EQ(GetAncestor(hwnd, GA_PARENT), GetDesktopWindow()) << "not a top-level window";
  EXPECT_FALSE(IsWindowVisible(hwnd));

  auto [ctx, stop] = signals::NotifyContext(Context::Background(), {SIGTERM});
  EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(SendMessageW(hwnd, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF), 0);
  EXPECT_FALSE(ctx.Done()) << "the session goes on: nothing is stopped";

  std::atomic<bool> answered = false;
  const auto sent = std::chrono::steady_clock::now();
  std::thread session([&] {
    SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    answered = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return ctx.Done(); }, 5s)) << "SIGTERM did not arrive";
  std::this_thread::sleep_for(200ms);  // pacing: the handler is meant to be waiting now
  EXPECT_FALSE(answered) << "the handler returned before the orderly stop was over";
  (*window)->Finished();
  session.join();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s) << "Finished did not end the wait";
  stop();

  window->reset();
  EXPECT_EQ(SessionEndWindowOf(GetCurrentProcessId()), nullptr) << "the window outlived its owner";
  EXPECT_FALSE(IsWindow(hwnd));
}

// A run that does not finish in time holds the system back no longer than the grace; with no
// one subscribed to the termination signal the handler returns at once.
TEST(SessionEnd, TheWaitIsBoundedAndOnlyForASubscriber) {
  auto window = signals::SessionEndWindow::Start(300);
  ASSERT_TRUE(window) << window.error().Message();
  const HWND hwnd = (*window)->Window();

  auto started = std::chrono::steady_clock::now();
  SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);

  auto [ctx, stop] = signals::NotifyContext(Context::Background(), {SIGTERM});
  started = std::chrono::steady_clock::now();
  SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(ctx.Done());
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
  stop();
}

// `corvane proxy` stops on a log-off as on SIGTERM: the requests' grace, "stopped", status 0.
// (Ctrl-C and SIGTERM through the console cannot reach a child under Wine; the window can.)
TEST(SessionEnd, ALogOffStopsARunningProxyAsTheTerminationSignalDoes) {
  testing::DevGateway gw;
  ASSERT_GT(gw.Port(), 0);
  WindowsTempDir dir;
  testing::ProxyProcess proxy(
      {"--base-url", gw.BaseURL(), "proxy", "--listen", "127.0.0.1:0"},
      {{"CORVANE_CONFIG_DIR", dir / "cfg"}, {"CORVANE_API_KEY", "crv_test"}});
  ASSERT_TRUE(proxy.WaitFor("Stop with Ctrl-C")) << proxy.Err();
  const auto pid = static_cast<DWORD>(proxy.Pid());
  HWND hwnd = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (hwnd = SessionEndWindowOf(pid)) != nullptr; }, 10s))
      << "no session-end window in the proxy";

  EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  // The handler returns once the proxy's orderly stop is over; the process then ends. An idle
  // proxy stops at once: an answer that takes seconds is an exit that waited for its own
  // window's thread (which took 5 seconds when that thread first touched the console keeper
  // during exit and waited for the C runtime's exit lock).
  DWORD_PTR result = 0;
  const auto sent = std::chrono::steady_clock::now();
  SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 15000, &result);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s);
  EXPECT_EQ(proxy.Wait(), 0) << proxy.Err();
  EXPECT_TRUE(proxy.Err().ends_with("corvane proxy: stopped\n")) << proxy.Err();
}

// The console keeper puts back the code pages and the modes the program changed, once: a
// second restore (the signal path, then exit) changes nothing, and a later change is noted
// anew. It needs a console; the test makes one when it has none (Wine gives a test run under
// ctest none, and a child none either, so the process-wide restore at exit is not shown here).
class ConsoleState : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetConsoleCP() == 0) {
      // Attached to no usable console (Wine gives a program without a terminal a stand-in
      // that AllocConsole refuses to replace): a console of its own.
      FreeConsole();
      if (!AllocConsole()) {
        GTEST_SKIP() << "no console, and none could be made: error " << GetLastError();
      }
    }
    out_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
    in_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (!GetConsoleMode(out_, &mode) || !GetConsoleMode(in_, &mode)) {
      GTEST_SKIP() << "the console's handles have no mode here";
    }
  }
  void TearDown() override {
    for (HANDLE h : {out_, in_}) {
      if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
      }
    }
  }
  static DWORD Mode(HANDLE h) {
    DWORD mode = 0;
    GetConsoleMode(h, &mode);
    return mode;
  }

  HANDLE out_ = INVALID_HANDLE_VALUE;
  HANDLE in_ = INVALID_HANDLE_VALUE;
};

TEST_F(ConsoleState, CodePagesAndModesComeBackOnce) {
  // A known starting point that differs from what the program sets.
  ASSERT_TRUE(SetConsoleCP(437));
  ASSERT_TRUE(SetConsoleOutputCP(850));
  const DWORD out_before = Mode(out_) & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  ASSERT_TRUE(SetConsoleMode(out_, out_before));
  const DWORD in_before = Mode(in_);

  term::ConsoleKeeper keeper;
  keeper.KeepCodePages();
  SetConsoleCP(CP_UTF8);
  SetConsoleOutputCP(CP_UTF8);
  keeper.KeepCodePages();  // a second note keeps the first one
  keeper.KeepMode(out_);
  SetConsoleMode(out_, out_before | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  keeper.KeepMode(in_);
  SetConsoleMode(in_, ENABLE_PROCESSED_INPUT);
  keeper.KeepMode(in_);                   // as the hidden prompt does for its second line
  keeper.KeepMode(INVALID_HANDLE_VALUE);  // not a console: passed over

  keeper.Restore();
  EXPECT_EQ(GetConsoleCP(), 437u);
  EXPECT_EQ(GetConsoleOutputCP(), 850u);
  EXPECT_EQ(Mode(out_), out_before);
  EXPECT_EQ(Mode(in_), in_before);

  // Restored once: what changes afterwards without a note stays as it is.
  SetConsoleOutputCP(CP_UTF8);
  keeper.Restore();
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  // A change noted after the restore comes back at the next one.
  keeper.KeepCodePages();
  SetConsoleOutputCP(1252);
  keeper.Restore();
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  SetConsoleCP(437);
  SetConsoleOutputCP(850);
}

}  // namespace
}  // namespace corvane
