#include "platform/term.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/io.h"

namespace corvane::term {
namespace {

// A pseudo-terminal pair: the test types into the controller side, the code under test
// reads the terminal side.
struct Pty {
  int Controller = -1;
  int Terminal = -1;

  Pty() {
    Controller = posix_openpt(O_RDWR | O_NOCTTY);
    if (Controller >= 0 && grantpt(Controller) == 0 && unlockpt(Controller) == 0) {
      Terminal = open(ptsname(Controller), O_RDWR | O_NOCTTY);
    }
  }
  ~Pty() {
    if (Terminal >= 0) close(Terminal);
    if (Controller >= 0) close(Controller);
  }
  bool Echo() const {
    termios t{};
    tcgetattr(Terminal, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits (bounded) until the reader has switched echo off.
  bool AwaitEchoOff() const {
    for (int i = 0; i < 400 && Echo(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !Echo();
  }
  void Type(const std::string& s) const {
    ASSERT_EQ(write(Controller, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Whatever the terminal echoed back, waiting briefly.
  std::string Echoed() const {
    std::string out;
    pollfd p{Controller, POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
      char buf[256];
      const ssize_t n = read(Controller, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

TEST(TermTest, HiddenLineIsNotEchoedAndEchoComesBack) {
  Pty pty;
  ASSERT_GE(pty.Terminal, 0);
  ASSERT_TRUE(IsTerminal(pty.Terminal));
  ASSERT_TRUE(pty.Echo());
  auto reader = std::async(std::launch::async,
                           [&] { return ReadHiddenLine(Context::Background(), pty.Terminal); });
  ASSERT_TRUE(pty.AwaitEchoOff());
  pty.Type("crv_secret\r\n");
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = reader.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "crv_secret");
  EXPECT_EQ(pty.Echoed().find("crv_secret"), std::string::npos);
  EXPECT_TRUE(pty.Echo());
}

TEST(TermTest, CancelRestoresEcho) {
  Pty pty;
  ASSERT_GE(pty.Terminal, 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto reader =
      std::async(std::launch::async, [&, c = ctx] { return ReadHiddenLine(c, pty.Terminal); });
  ASSERT_TRUE(pty.AwaitEchoOff());
  pty.Type("half a ke");
  cancel();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  EXPECT_TRUE(pty.Echo());
}

TEST(TermTest, TooLongAndNotATerminal) {
  Pty pty;
  ASSERT_GE(pty.Terminal, 0);
  auto reader = std::async(std::launch::async,
                           [&] { return ReadHiddenLine(Context::Background(), pty.Terminal, 4); });
  ASSERT_TRUE(pty.AwaitEchoOff());
  pty.Type("12345\n");
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "hidden input: line too long");
  EXPECT_TRUE(pty.Echo());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[0]));
  EXPECT_FALSE(ReadHiddenLine(Context::Background(), fds[0]).has_value());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace corvane::term
