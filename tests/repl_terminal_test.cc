// The interactive chat on a real terminal (a tmux pane): the process's own Ctrl-C stops a
// streaming answer and, at the prompt, ends the chat; answers are styled on a terminal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "client/netx/http_client.h"
#include "http_test_util.h"
#include "temp_dir.h"
#include "testing/peer_missing.h"
#include "testing/run_binary.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using corvane::testing::DevGateway;
using corvane::testing::RunProcess;

// One tmux server on a private socket, killed when the test ends.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { (void)Run({"kill-server"}); }

  testing::ProcessResult Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {}, 10000ms);
  }
  std::string Pane() { return Run({"capture-pane", "-p", "-t", "s"}).Out; }
  // Waits (at most 10 s) until the pane shows text; returns whether it did.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (Pane().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string socket_;
};

TEST(ReplTerminalTest, CtrlCStopsAnAnswerThenEndsTheChat) {
  if (::access("/usr/bin/tmux", X_OK) != 0) {
    CORVANE_PEER_MISSING() << "tmux is not installed (scripts/install-deps.sh installs it)";
  }
  TempDir dir;
  DevGateway gw;
  ASSERT_GT(gw.Port(), 0);
  const std::string cfg = dir / "cfg";
  const std::string corvane = CORVANE_BINARY_DIR "/corvane";

  // Pin the key in a piped session, so that the terminal session asks only for the catalogue
  // and then the turns.
  testing::RunOptions pin;
  pin.Args = {"--base-url", gw.BaseURL(), "chat", "--interactive"};
  pin.Env = {{"PATH", "/usr/bin:/bin"}, {"CORVANE_CONFIG_DIR", cfg}, {"CORVANE_API_KEY", "crv_t"}};
  pin.StdinData = "/quit\n";
  ASSERT_EQ(testing::RunBinary(corvane, pin).Status, 0);

  // The first turn streams slowly, so that Ctrl-C meets it mid-answer.
  auto hc = netx::HTTP("", [](std::string_view) { return std::string(); }).value();
  netx::OutgoingRequest req;
  req.Method = "POST";
  req.URL = "http://127.0.0.1:" + std::to_string(gw.Port()) + "/_dev/faults";
  req.Body = "delay;ms=1\nevent-delay;ms=700";
  auto resp = hc->Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(resp->StatusCode / 100, 2);

  const std::string status_file = dir / "status";
  const std::string command = "env -i PATH=/usr/bin:/bin TERM=xterm CORVANE_CONFIG_DIR=" + cfg +
                              " CORVANE_API_KEY=crv_t " + corvane + " --base-url " + gw.BaseURL() +
                              " chat; echo exit=$? > " + status_file + "; sleep 30";
  Tmux tmux(dir / "tmux.sock");
  ASSERT_EQ(tmux.Run({"new-session", "-d", "-s", "s", "-x", "120", "-y", "40", command}).ExitCode,
            0);
  ASSERT_TRUE(tmux.WaitFor("History: RAM only")) << tmux.Pane();
  // capture-pane drops trailing spaces: the prompt shows as a lone ">".
  ASSERT_TRUE(tmux.WaitFor("RAM only\n>")) << tmux.Pane();

  (void)tmux.Run({"send-keys", "-t", "s", "slow answer", "Enter"});
  ASSERT_TRUE(tmux.WaitFor("echo:")) << tmux.Pane();
  (void)tmux.Run({"send-keys", "-t", "s", "C-c"});
  ASSERT_TRUE(tmux.WaitFor("[Answer stopped; turn discarded.]")) << tmux.Pane();

  // Styled on a terminal: the bold markers are not printed.
  (void)tmux.Run({"send-keys", "-t", "s", "**next**", "Enter"});
  ASSERT_TRUE(tmux.WaitFor("echo: next")) << tmux.Pane();

  (void)tmux.Run({"send-keys", "-t", "s", "C-c"});
  ASSERT_TRUE(tmux.WaitFor("Chat closed.")) << tmux.Pane();
  std::string status;
  for (int i = 0; i < 100 && status.empty(); ++i) {
    std::ifstream(status_file) >> status;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, "exit=0");
}

}  // namespace
}  // namespace corvane::cli
