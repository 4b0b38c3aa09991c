// The Windows side of the platform layer: the facts the program reads about the system, the
// socket error words, the console's hidden input, sockets over loopback and helper programs.

#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/proxy_setup.h"
#include "client/netx/net_error.h"
#include "client/reachability.h"
#include "platform/os.h"
#include "platform/process_guard.h"
#include "platform/socket.h"
#include "platform/socket_error.h"
#include "platform/subprocess.h"
#include "platform/sysrandom.h"
#include "platform/term.h"
#include "platform/win32.h"
#include "windows_temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// For Windows the set-up block is PowerShell. Values are single-quoted, and a quote inside a value
// is doubled, so o'brien becomes o''brien. No POSIX export line may appear.
TEST(WindowsFacts, TheSetUpBlockIsThePowerShellOne) {
  ASSERT_EQ(os::kName, "windows");
  const std::string block =
      cli::ProxySetup(os::kName, "http://127.0.0.1:8787", "https://gw.example/v1", "k", "t", "tok",
                      "C:\\Users\\o'brien\\.config\\corvane/proxy_token");
  EXPECT_NE(block.find("$env:OPENAI_API_KEY = 'tok'\n"), std::string::npos);
  EXPECT_NE(block.find("(Get-Content -Raw 'C:\\Users\\o''brien\\.config\\corvane/proxy_token')"),
            std::string::npos);
  EXPECT_EQ(block.find("export "), std::string::npos);
}

// A library the program loads by name comes from System32 only: a copy planted in the working
// directory under a name the system does not have is not found, while its full path still
// loads it (only the search changed).
TEST(WindowsFacts, LibrariesLoadByNameFromSystem32Only) {
  // The file is placed in the working directory, which a name search could reach, under a name
  // System32 lacks. A plain name therefore resolves only if that directory is searched.
  WindowsTempDir dir;
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::wstring planted = win32::Wide(dir.Path()) + L"\\corvane_planted.dll";
  // A real library is needed so that loading by full path can succeed. The final TRUE makes the
  // copy fail instead of overwriting an existing file.
  ASSERT_TRUE(CopyFileW((std::wstring(system) + L"\\version.dll").c_str(), planted.c_str(), TRUE));
  wchar_t old_dir[MAX_PATH] = {};
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, old_dir), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(planted.substr(0, planted.rfind(L'\\')).c_str()));
  // A false return means no error, as with SystemRandom below.
  ASSERT_FALSE(process::RestrictLibrarySearch());
  HMODULE by_name = LoadLibraryW(L"corvane_planted.dll");
  EXPECT_EQ(by_name, nullptr);
  HMODULE by_path = LoadLibraryW(planted.c_str());
  // The full path still loads the same file, which shows that only the search changed.
  EXPECT_NE(by_path, nullptr);
  for (HMODULE h : {by_name, by_path}) {
    if (h != nullptr) {
      FreeLibrary(h);
    }
  }
  // Restores the working directory after the modules are freed, so later tests start where they
  // did before.
  SetCurrentDirectoryW(old_dir);
}

// The hidden prompt's console mode: echo, line editing and virtual-terminal input off,
// processed input (Ctrl-C as the interrupt) on, every other flag as the console had it.
TEST(WindowsFacts, TheHiddenPromptsConsoleMode) {
  // HiddenInputMode clears echo, line and virtual-terminal input, sets processed input and keeps
  // every other bit. Example: ECHO|LINE|VT|QUICK_EDIT|EXTENDED gives
  // PROCESSED|QUICK_EDIT|EXTENDED, and 0 gives PROCESSED alone.
  struct Case {
    DWORD Saved, Want;
  } cases[] = {
      {ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT, ENABLE_PROCESSED_INPUT},
      {ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT |
           ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS,
       ENABLE_PROCESSED_INPUT | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS},
      {0, ENABLE_PROCESSED_INPUT},
      {ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT,
       ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT | ENABLE_PROCESSED_INPUT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::HiddenInputMode(c.Saved), c.Want) << std::hex << c.Saved;
  }
}

TEST(WindowsFacts, AbsolutePathsAndTheHomeDirectory) {
  for (std::string_view path :
       {"C:\\Users\\x", "c:/Users/x", "\\\\server\\share", "\\\\?\\C:\\x"}) {
    EXPECT_TRUE(os::IsAbsolutePath(path)) << path;
  }
  for (std::string_view path :
       {"", "C:", "C:relative", "relative\\x", "\\rooted-on-a-drive", "/x"}) {
    EXPECT_FALSE(os::IsAbsolutePath(path)) << path;
  }
  // HomeDirectory reads the environment through the function it is given; here only USERPROFILE
  // has a value, and that value is returned as is.
  auto from_env = os::HomeDirectory([](std::string_view name) {
    return name == "USERPROFILE" ? std::string("D:\\profiles\\me") : std::string();
  });
  ASSERT_TRUE(from_env);
  EXPECT_EQ(*from_env, "D:\\profiles\\me");
  // A cleared environment still finds the profile folder through the system.
  auto from_system = os::HomeDirectory([](std::string_view) { return std::string(); });
  ASSERT_TRUE(from_system) << from_system.error().Message();
  EXPECT_TRUE(os::IsAbsolutePath(*from_system)) << *from_system;
}

TEST(WindowsFacts, SecureRandomFillsTheBuffer) {
  std::array<char, 64> a{};
  std::array<char, 64> b{};
  ASSERT_FALSE(SystemRandom(a));
  ASSERT_FALSE(SystemRandom(b));
  // Two 64-byte draws would be equal with chance 2^-512, so equality would mean the buffers were
  // not filled.
  EXPECT_NE(a, b);
}

// Winsock's own numbers, as libcurl reports them on Windows, get the words of the portable ones.
TEST(WindowsSocketErrors, WinsockNumbersGetTheirWords) {
  struct Case {
    int Code;
    std::string Words;
  };
  // Each code is paired with the words the portable reason must use. 10054 and 0 get no words;
  // 10054 is still classed as a reset below.
  for (const Case& c : std::vector<Case>{{10051, "network is unreachable"},
                                         {10060, "connection timed out"},
                                         {10061, "connection refused"},
                                         {10065, "no route to host"},
                                         {10054, ""},
                                         {0, ""}}) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(sockerr::PlatformReason(c.Code), c.Words);
    // Only codes with words are wrapped: as the errno of a NetError in the connect step, inside a
    // request error. This checks that the client-level reasons find the code through that
    // wrapping.
    if (!c.Words.empty()) {
      netx::NetError ne;
      ne.Op = netx::Op::kConnectTarget;
      ne.SysErrno = c.Code;
      Error step = Error::From(ne);
      Error req =
          Error::From(netx::RequestError{"Get", "https://gw.example/v1/models", step}, step);
      EXPECT_EQ(client::PlatformReason(req), c.Words);
      EXPECT_EQ(client::UnreachableReason(req), c.Words);
    }
  }
  EXPECT_TRUE(sockerr::IsConnectionReset(10054));
  EXPECT_TRUE(sockerr::IsTimedOut(10060));
  EXPECT_FALSE(sockerr::IsConnectionReset(10061));
}

sock::Address Loopback(const std::string& port) {
  // Passive resolution of port "0" gives an address whose port the system picks at bind.
  auto addresses = sock::Resolve("127.0.0.1", port, /*passive=*/true);
  EXPECT_TRUE(addresses && !addresses->empty());
  return addresses->front();
}

TEST(WindowsSockets, ABusyPortIsReportedAndNeverShared) {
  // The first listener binds to port 0 and reads back its real port; a second bind to that exact
  // address must fail with address-in-use, not share the port.
  sock::UniqueSocket first(sock::OpenStream(Loopback("0")));
  ASSERT_TRUE(first);
  ASSERT_TRUE(sock::BindForListening(first.get(), Loopback("0")));
  ASSERT_TRUE(sock::Listen(first.get(), 4));
  const sock::Address bound = sock::LocalAddress(first.get());
  EXPECT_TRUE(sock::FormatAddress(bound).starts_with("127.0.0.1:"));
  sock::UniqueSocket second(sock::OpenStream(bound));
  EXPECT_FALSE(sock::BindForListening(second.get(), bound));
  EXPECT_TRUE(sock::AddressInUse(sock::LastError())) << sock::LastError();
}

TEST(WindowsSockets, AcceptEndsWhenTheListenerIsStoppedAndDataFlows) {
  sock::UniqueSocket listener(sock::OpenStream(Loopback("0")));
  ASSERT_TRUE(sock::BindForListening(listener.get(), Loopback("0")));
  ASSERT_TRUE(sock::Listen(listener.get(), 4));
  const sock::Address bound = sock::LocalAddress(listener.get());

  bool pending = false;
  // The connect is started without blocking. Because the listener is already in Listen with a
  // backlog of 4, Accept can take the connection at once.
  sock::UniqueSocket client(sock::StartConnect(bound, &pending));
  ASSERT_TRUE(client);
  sock::Address peer;
  sock::UniqueSocket server(sock::Accept(listener.get(), &peer));
  ASSERT_TRUE(server);
  sock::PollFd writable{client.get(), sock::kOut, 0};
  // Writability within 2000 ms, followed by a ConnectResult of 0, confirms that the pending
  // connect completed without error.
  ASSERT_EQ(sock::Poll(std::span(&writable, 1), 2000), 1);
  EXPECT_EQ(sock::ConnectResult(client.get()), 0);
  ASSERT_EQ(sock::Send(client.get(), "ping", 4), 4);
  sock::PollFd readable{server.get(), sock::kIn, 0};
  ASSERT_EQ(sock::Poll(std::span(&readable, 1), 2000), 1);
  char buf[8] = {};
  // Exactly the four bytes of "ping" arrive.
  EXPECT_EQ(sock::Recv(server.get(), buf, sizeof buf), 4);
  // Nothing more: the connection does not block, it says so.
  EXPECT_EQ(sock::Recv(server.get(), buf, sizeof buf), -1);
  EXPECT_TRUE(sock::WouldBlock(sock::LastError()));

  // Pacing: the stop is meant to come while Accept waits, which nothing announces; a stop that
  // came first would end it the same way.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    // Stopping from another thread must wake the Accept below, which then returns kInvalid.
    sock::StopListening(listener.get());
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sock::Accept(listener.get(), nullptr), sock::kInvalid);
  // Under 2 seconds shows the stop ended the wait, not some timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Joined before the listener goes out of scope, because the thread uses it by reference.
  stopper.join();
}

// Wake makes the waker's descriptor readable and Drain clears it again; the final zero-timeout
// poll returns at once and must find nothing ready.
TEST(WindowsSockets, AWakerEndsAPoll) {
  sock::Waker waker;
  ASSERT_NE(waker.FD(), sock::kInvalid);
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);  // pacing: the wake is meant to come during the poll
    waker.Wake();
  });
  sock::PollFd p{waker.FD(), sock::kIn, 0};
  EXPECT_EQ(sock::Poll(std::span(&p, 1), 5000), 1);
  later.join();
  waker.Drain();
  EXPECT_EQ(sock::Poll(std::span(&p, 1), 0), 0);
}

// Hidden input needs a console: a test runner started without a usable one (Wine under ctest
// gives it a stand-in that has no input) makes one of its own.
class ConsoleInput : public ::testing::Test {
 protected:
  // A console code page of 0 means no usable console is attached, so the process detaches and
  // makes its own. CONIN$ is opened for reading and writing because Type writes key records into
  // it.
  void SetUp() override {
    if (GetConsoleCP() == 0) {
      FreeConsole();
      if (!AllocConsole()) {
        GTEST_SKIP() << "no console, and none could be made (error " << GetLastError()
                     << "); hidden input is untested in this run";
      }
    }
    in_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (in_ == INVALID_HANDLE_VALUE || !GetConsoleMode(in_, &mode)) {
      GTEST_SKIP() << "no console input here; hidden input is untested in this run";
    }
    // The CRT descriptor takes ownership of the handle, so TearDown closes either the descriptor
    // or the raw handle, never both.
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(in_), 0);
    // Drops earlier input so the read sees only the keys Type writes.
    FlushConsoleInputBuffer(in_);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      _close(fd_);
    } else if (in_ != INVALID_HANDLE_VALUE) {
      CloseHandle(in_);
    }
  }

  // Each character becomes a key-down and a key-up record with only the Unicode character set.
  void Type(std::wstring_view keys) {
    std::vector<INPUT_RECORD> records;
    for (wchar_t c : keys) {
      INPUT_RECORD r{};
      r.EventType = KEY_EVENT;
      r.Event.KeyEvent.bKeyDown = TRUE;
      r.Event.KeyEvent.wRepeatCount = 1;
      r.Event.KeyEvent.uChar.UnicodeChar = c;
      records.push_back(r);
      r.Event.KeyEvent.bKeyDown = FALSE;
      records.push_back(r);
    }
    DWORD written = 0;
    WriteConsoleInputW(in_, records.data(), static_cast<DWORD>(records.size()), &written);
  }

  DWORD Mode() const {
    DWORD mode = 0;
    GetConsoleMode(in_, &mode);
    return mode;
  }

  HANDLE in_ = INVALID_HANDLE_VALUE;
  int fd_ = -1;
};

TEST_F(ConsoleInput, HiddenLineIsReadAndTheConsoleModeComesBack) {
  const DWORD before = Mode();
  // Typed "s3cr", "é", "t", two backspaces that remove "t" and "é", then "et" and Enter, which
  // leaves "s3cret".
  Type(L"s3cr\u00e9t\b\bet\r");
  auto line = term::ReadHiddenLine(Context::Background(), fd_);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line, "s3cret");
  // The console mode must match its state before the read, once the hidden prompt has finished.
  EXPECT_EQ(Mode(), before);
}

TEST_F(ConsoleInput, ACancelledReadAndATooLongLineRestoreTheModeToo) {
  const DWORD before = Mode();
  // The cancel comes while the read waits for keys; the result must be ErrCanceled, and the mode
  // must still be put back.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);  // pacing: the cancel is meant to come during the read
    cancel();
  });
  auto cancelled = term::ReadHiddenLine(ctx, fd_);
  later.join();
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
  EXPECT_EQ(Mode(), before);

  Type(L"0123456789\r");
  // A limit of 4 against ten typed digits must fail, and the mode must be restored on that path
  // too.
  auto too_long = term::ReadHiddenLine(Context::Background(), fd_, 4);
  EXPECT_FALSE(too_long);
  EXPECT_EQ(Mode(), before);
}

TEST(WindowsSubprocess, ARunGivesOutputAndStatusAndFindsProgramsOnlyInAbsoluteDirectories) {
  // "&" runs exit after echo; the output keeps cmd's CRLF, and exit 3 becomes ExitCode.
  auto echo = subprocess::Run(Context::Background(), {"cmd.exe", "/c", "echo hello& exit 3"});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->Out, "hello\r\n");
  EXPECT_EQ(echo->ExitCode, 3);

  WindowsTempDir dir;
  // Only absolute directories are searched, so a list with just a relative entry and an empty one
  // gives ErrNotFound.
  EXPECT_TRUE(Is(subprocess::LookPath("cmd", "relative\\dir;").error(), subprocess::ErrNotFound));
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  const std::string system_dir = std::filesystem::path(system).string();
  // The empty temporary directory comes first and has no match; the system directory yields the
  // program with ".exe" added.
  auto found = subprocess::LookPath("cmd", dir.Path() + ";" + system_dir);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->ends_with("cmd.exe")) << *found;
}

TEST(WindowsSubprocess, TheSystemSplitsTheCommandLineBackIntoTheArguments) {
  // The arguments cover an empty string, spaces, embedded quotes, a trailing backslash, a
  // backslash before a quote, a UNC prefix and non-ASCII UTF-8.
  const std::vector<std::string> argv = {
      "prog",         "",         "two words",         "say \"hi\"",
      "C:\\my dir\\", "a\\\"b c", "\\\\server\\share", "caf\xc3\xa9 \xe2\x82\xac"};
  // JoinCommandLine's UTF-8 result is widened, then split by the system's own parser; getting argv
  // back byte for byte shows the quoting matches it.
  const std::wstring line = std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(
                                                      subprocess::JoinCommandLine(argv).c_str())))
                                .wstring();
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) {
    const std::u8string u8 = std::filesystem::path(split[i]).u8string();
    back.emplace_back(u8.begin(), u8.end());
  }
  // CommandLineToArgvW allocates the array as one block, and LocalFree releases it.
  LocalFree(split);
  EXPECT_EQ(back, argv);
}

TEST(WindowsSubprocess, AnEndedContextEndsTheProgramAtOnce) {
  // A 300 ms deadline against a run of about 30 seconds: Run must fail, and it must return well
  // within 5 seconds.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  // A program that would run for half a minute.
  auto out = subprocess::Run(ctx, {"cmd.exe", "/c", "ping -n 30 127.0.0.1 >NUL"});
  // Called after Run has returned, so the deadline ended the program, not this call.
  cancel();
  EXPECT_FALSE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace corvane
