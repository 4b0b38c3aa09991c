// Claude Code and Codex, the proxy's real users, run non-interactively against `corvane proxy`
// in front of the stand-in gateway. Each test sets up the whole stack the way a user does:
// `corvane init`, then `corvane proxy`, then the tool with the variables and the Codex line of
// the proxy's own set-up block. The tools are kept offline: a private HOME, their update,
// telemetry and plug-in traffic switched off, and every proxy variable pointed at a trap that
// refuses and records each connection; a test fails if anything reached the trap.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "proxy_process.h"
#include "testing/gateway_fixture.h"
#include "testing/peer_missing.h"
#include "testing/run_binary.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

const std::string kToolsDir = std::string(CORVANE_SOURCE_DIR) + "/tests/tools/node_modules/.bin";
const std::string kModel = "devgateway/echo";
constexpr auto kToolTimeLimit = 45s;

// A loopback listener that stands in for every outside proxy: it accepts, records the first
// bytes and closes each connection, so a tool that tries to leave the machine fails at once
// and the test sees where it wanted to go.
class Trap {
 public:
  Trap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Trap() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Trap(const Trap&) = delete;
  Trap& operator=(const Trap&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Caught() const {
    std::lock_guard<std::mutex> lock(mu_);
    return caught_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        continue;
      }
      std::string first;
      pollfd cp{c, POLLIN, 0};
      if (::poll(&cp, 1, 200) > 0) {
        char buf[256];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) {
          first.assign(buf, static_cast<std::size_t>(n));
        }
      }
      ::close(c);
      std::lock_guard<std::mutex> lock(mu_);
      caught_.push_back(first.substr(0, first.find('\r')));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> caught_;
};

// Splits a shell line the way the set-up block writes it: words apart by spaces, single
// quotes around a word's text.
std::vector<std::string> ShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (char ch : line) {
    if (quoted) {
      if (ch == '\'') {
        quoted = false;
      } else {
        word += ch;
      }
    } else if (ch == '\'') {
      quoted = in_word = true;
    } else if (ch == ' ') {
      if (in_word) {
        words.push_back(word);
      }
      word.clear();
      in_word = false;
    } else {
      word += ch;
      in_word = true;
    }
  }
  if (in_word) {
    words.push_back(word);
  }
  return words;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One gateway request as its log records it.
struct Seen {
  std::string Path;
  std::string Fault;
  std::string Body;  // the opened plain body of a sealed request
};

class RealToolTest : public GatewayTest {
 protected:
  RealToolTest() : GatewayTest({}, "gateway.log") {}

  void SetUp() override {
    GatewayTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (!fs::exists(kToolsDir + "/claude") || !fs::exists(kToolsDir + "/codex") ||
        !fs::exists("/usr/bin/node")) {
      CORVANE_PEER_MISSING()
          << "Claude Code, Codex or node is missing: run scripts/install-deps.sh";
    }
    ASSERT_GT(trap_.Port(), 0);
    fs::create_directories(Work());
    fs::create_directories(Home());

    auto init = RunCorvane(
        ConfigDir(),
        {"--base-url", gw_.BaseURL(), "init", "--tor", "no", "--key-store", "file", "--key-stdin"},
        {}, "crv_realtools\n");
    ASSERT_EQ(init.Status, 0) << init.Err;
    proxy_ = std::make_unique<ProxyProcess>(
        std::vector<std::string>{"proxy", "--listen", "127.0.0.1:0"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                           {"CORVANE_CONFIG_DIR", ConfigDir()}});
    ASSERT_TRUE(proxy_->WaitFor("Stop with Ctrl-C")) << proxy_->Err();
    ReadSetupBlock(proxy_->Err());
    ASSERT_TRUE(setup_.count("ANTHROPIC_BASE_URL") && setup_.count("CORVANE_PROXY_TOKEN"))
        << proxy_->Err();
    ASSERT_FALSE(codex_args_.empty()) << proxy_->Err();
  }

  void TearDown() override {
    if (proxy_) {
      proxy_->Signal(SIGINT);
      EXPECT_EQ(proxy_->Wait(), 0);
    }
    for (const std::string& c : trap_.Caught()) {
      ADD_FAILURE() << "a tool tried to leave the machine: " << c;
    }
    if (HasFailure()) {
      // What the gateway saw, for the failure report (opened bodies left out: they are long).
      std::istringstream in(ReadText(dir_ / "gateway.log"));
      std::string line;
      while (std::getline(in, line)) {
        std::cerr << "gateway: " << line.substr(0, line.find(",\"sealed_body\"")) << "\n";
      }
      std::cerr << "proxy:\n" << (proxy_ ? proxy_->Err() : "") << "\n";
    }
  }

  fs::path Work() const { return dir_ / "work"; }
  fs::path Home() const { return dir_ / "home"; }

  // The exports and the Codex line of the set-up block.
  void ReadSetupBlock(const std::string& block) {
    std::istringstream in(block);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("export ")) {
        auto eq = line.find('=');
        auto words = ShellWords(line.substr(eq + 1));
        setup_[line.substr(7, eq - 7)] = words.empty() ? "" : words[0];
      } else if (line.starts_with("codex ")) {
        codex_args_ = ShellWords(line.substr(6));
      }
    }
  }

  // What every tool run shares: a private home and the trap in every proxy variable.
  std::map<std::string, std::string> BaseEnv() const {
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", Home()},
            {"HTTPS_PROXY", trap_.URL()},
            {"HTTP_PROXY", trap_.URL()},
            {"ALL_PROXY", trap_.URL()},
            {"https_proxy", trap_.URL()},
            {"http_proxy", trap_.URL()},
            {"all_proxy", trap_.URL()},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"no_proxy", "127.0.0.1,localhost"}};
  }

  RunResult Run(const std::string& tool, std::vector<std::string> args,
                std::map<std::string, std::string> env) {
    RunOptions options;
    options.Args = std::move(args);
    options.Env = std::move(env);
    options.Timeout = kToolTimeLimit;
    // The tools run in the work directory; the runner has no working-directory option, so a
    // shell changes into it and replaces itself with the tool.
    options.Args.insert(options.Args.begin(), {"-c", "cd \"$0\" && exec \"$@\"", Work().string(),
                                               kToolsDir + "/" + tool});
    RunResult r = RunBinary("/bin/sh", options);
    EXPECT_FALSE(r.TimedOut) << tool << " ran into its time limit\n" << r.Out << r.Err;
    return r;
  }

  RunResult Claude(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto env = BaseEnv();
    env["CLAUDE_CONFIG_DIR"] = Home() / ".claude";
    env["ANTHROPIC_BASE_URL"] = setup_["ANTHROPIC_BASE_URL"];
    env["ANTHROPIC_AUTH_TOKEN"] = setup_["ANTHROPIC_AUTH_TOKEN"];
    for (const char* name :
         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY",
          "DISABLE_ERROR_REPORTING", "CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL"}) {
      env[name] = "1";
    }
    for (const char* name : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                             "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL"}) {
      env[name] = kModel;
    }
    for (auto& [k, v] : extra) {
      env[k] = v;
    }
    args.insert(args.begin(), "-p");
    return Run("claude", std::move(args), std::move(env));
  }

  // `codex exec` with the set-up block's provider line; extra_args go before the prompt.
  RunResult Codex(std::vector<std::string> args, bool setup_line = true,
                  std::map<std::string, std::string> extra = {}) {
    WriteCodexConfig();
    auto env = BaseEnv();
    env["CODEX_HOME"] = Home() / ".codex";
    env["CORVANE_PROXY_TOKEN"] = setup_["CORVANE_PROXY_TOKEN"];
    for (auto& [k, v] : extra) {
      env[k] = v;
    }
    std::vector<std::string> all = setup_line ? codex_args_ : std::vector<std::string>{};
    all.insert(all.end(), {"exec", "--skip-git-repo-check", "-m", kModel});
    all.insert(all.end(), args.begin(), args.end());
    return Run("codex", std::move(all), std::move(env));
  }

  void WriteCodexConfig() {
    fs::create_directories(Home() / ".codex");
    std::ofstream(Home() / ".codex/config.toml") << "check_for_update_on_startup = false\n"
                                                    "[features]\n"
                                                    "plugins = false\n"
                                                    "apps = false\n"
                                                    "[analytics]\n"
                                                    "enabled = false\n"
                                                    "[feedback]\n"
                                                    "enabled = false\n"
                                                    "[otel]\n"
                                                    "exporter = \"none\"\n"
                                                    "trace_exporter = \"none\"\n"
                                                    "metrics_exporter = \"none\"\n";
  }

  // The gateway's requests to a path, in order.
  std::vector<Seen> SeenAt(const std::string& path) {
    std::vector<Seen> out;
    std::istringstream in(ReadText(dir_ / "gateway.log"));
    std::string line;
    while (std::getline(in, line)) {
      json::error_code ec;
      json::value v = json::parse(line, ec);
      const json::value* p = v.is_object() ? v.as_object().if_contains("path") : nullptr;
      if (ec || !p || !p->is_string() || p->get_string() != path) {
        continue;
      }
      Seen s;
      s.Path = path;
      if (const json::value* f = v.as_object().if_contains("fault"); f && f->is_string()) {
        s.Fault = std::string(f->get_string());
      }
      if (const json::value* b = v.as_object().if_contains("sealed_body"); b && b->is_string()) {
        s.Body = std::string(b->get_string());
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  Trap trap_;
  std::unique_ptr<ProxyProcess> proxy_;
  std::map<std::string, std::string> setup_;
  std::vector<std::string> codex_args_;
};

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The sealed routes of the two tools and where each tool prints its answer.
struct ToolCase {
  const char* Name;
  const char* SealedPath;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.Name; }

// A fault for the next few requests: the gateway keeps failing the same way however often a
// tool tries again (Claude Code asks once more after some 400s).
std::string Repeated(const std::string& fault) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += fault + "\n";
  }
  return out;
}

constexpr ToolCase kClaude{"claude", "/v1/sealed/messages"};
constexpr ToolCase kCodex{"codex", "/v1/sealed/responses"};

class RealToolCaseTest : public RealToolTest, public ::testing::WithParamInterface<ToolCase> {
 protected:
  RunResult Tool(std::vector<std::string> args) {
    return std::string(GetParam().Name) == "claude" ? Claude(std::move(args))
                                                    : Codex(std::move(args));
  }
  // The same, with the tool told not to try again after a broken stream: Claude Code would
  // otherwise ask again without streaming, Codex reconnect five times.
  RunResult ToolWithoutStreamRetry(std::vector<std::string> args) {
    if (std::string(GetParam().Name) == "claude") {
      return Claude(std::move(args), {{"CLAUDE_CODE_DISABLE_NONSTREAMING_FALLBACK", "1"}});
    }
    args.insert(args.begin(), {"-c", "model_providers.corvane-sealed.stream_max_retries=0"});
    return Codex(std::move(args));
  }
  std::string Sealed() const { return GetParam().SealedPath; }
};

TEST_P(RealToolCaseTest, PlainAnswerIsSealedAndStreamed) {
  auto r = Tool({"plain words please"});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out, "echo: ") && Has(r.Out, "plain words please")) << r.Out << r.Err;
  auto seen = SeenAt(Sealed());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(Has(seen[0].Body, "\"stream\":true")) << seen[0].Body;
  EXPECT_TRUE(Has(seen[0].Body, "plain words please"));
}

TEST_P(RealToolCaseTest, ToolCallRoundTrip) {
  std::ofstream(Work() / "note.txt") << "the note says kumquat-42\n";
  const std::string call =
      std::string(GetParam().Name) == "claude"
          ? "call-tool Read {\"file_path\":\"" + (Work() / "note.txt").string() + "\"}"
          : "call-tool exec_command {\"cmd\":\"cat note.txt\"}";
  auto r = Tool({call});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out, "tool said: ")) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out, "kumquat-42")) << r.Out << r.Err;
  auto seen = SeenAt(Sealed());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(Has(seen[1].Body, "kumquat-42")) << "the second turn carries the tool's result";
}

TEST_P(RealToolCaseTest, RateLimitIsRetried) {
  Faults(
      "error;status=429;type=rate_limit_error;code=rate_limited;message=slow down;"
      "retry_after=0;path=" +
      Sealed());
  auto r = Tool({"after a pause"});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out, "after a pause")) << r.Out << r.Err;
  auto seen = SeenAt(Sealed());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].Fault.starts_with("error;status=429"));
  EXPECT_EQ(seen[1].Fault, "");
}

TEST_P(RealToolCaseTest, StreamBrokenInTheTextIsAnError) {
  Faults(Repeated("cut;at=text;path=" + Sealed()));
  auto r = ToolWithoutStreamRetry({"a long answer that breaks"});
  EXPECT_NE(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out + r.Err,
                  "corvane proxy: the sealed stream from the gateway broke: cut "
                  "off before its end"))
      << r.Out << r.Err;
  EXPECT_FALSE(Has(r.Out, "that breaks")) << "a cut answer was shown as complete: " << r.Out;
  EXPECT_TRUE(proxy_->WaitFor("reason=\"cut off before its end\""));
  // Asked once: a tool that lost the error event with the connection's end takes the cut
  // for a network failure and asks again.
  EXPECT_EQ(SeenAt(Sealed()).size(), 1u);
}

TEST_P(RealToolCaseTest, UnknownKeyShowsRepinAdvice) {
  Faults(Repeated("unknown-kid;path=" + Sealed()));
  auto r = Tool({"sealed to an old key"});
  EXPECT_NE(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out + r.Err, "`corvane key --repin` if you trust the new key"))
      << r.Out << r.Err;
}

TEST_P(RealToolCaseTest, SessionResumes) {
  std::vector<std::string> first = {"first words"};
  std::string session;
  if (std::string(GetParam().Name) == "claude") {
    session = "6c1b9e2a-3f4d-4e5a-8b7c-9d0e1f2a3b4c";
    first.insert(first.begin(), {"--session-id", session});
  }
  auto r1 = Tool(first);
  ASSERT_EQ(r1.Status, 0) << r1.Out << r1.Err;
  std::vector<std::string> second;
  if (session.empty()) {
    auto at = r1.Err.find("session id: ");
    ASSERT_NE(at, std::string::npos) << r1.Err;
    session = r1.Err.substr(at + 12, r1.Err.find('\n', at) - at - 12);
    second = {"resume", session, "second words"};
  } else {
    second = {"--resume", session, "second words"};
  }
  auto r2 = Tool(second);
  EXPECT_EQ(r2.Status, 0) << r2.Out << r2.Err;
  EXPECT_TRUE(Has(r2.Out, "second words")) << r2.Out << r2.Err;
  auto seen = SeenAt(Sealed());
  ASSERT_EQ(seen.size(), 2u);
  // The resumed turn carries the first exchange: the question and the answer.
  EXPECT_TRUE(Has(seen[1].Body, "first words") && Has(seen[1].Body, "echo: "))
      << seen[1].Body.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Tools, RealToolCaseTest, ::testing::Values(kClaude, kCodex),
                         [](const auto& info) { return std::string(info.param.Name); });

// Codex's built-in OpenAI provider first asks for a WebSocket; told 426 once, it goes on over
// HTTP at once instead of retrying the handshake.
TEST_F(RealToolTest, CodexBuiltInProviderFallsBackAfterOneUpgrade) {
  const std::string base = setup_["OPENAI_BASE_URL"];
  auto r = Codex({"-c", "openai_base_url=\"" + base + "\"", "over plain http"}, false,
                 {{"CODEX_API_KEY", setup_["OPENAI_API_KEY"]}});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out, "over plain http")) << r.Out << r.Err;
  ASSERT_TRUE(proxy_->WaitFor("route=\"POST /v1/responses\" status=200"));
  const std::string log = proxy_->Err();
  std::size_t upgrades = 0;
  for (auto at = log.find("status=426"); at != std::string::npos;
       at = log.find("status=426", at + 1)) {
    ++upgrades;
  }
  EXPECT_EQ(upgrades, 1u) << log;
  EXPECT_FALSE(Has(log, "status=405")) << log;
}

}  // namespace
}  // namespace corvane::testing
