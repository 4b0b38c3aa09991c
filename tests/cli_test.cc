#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "build_info.h"
#include "cli/app.h"
#include "cli/command_table.h"
#include "cli/globals.h"
#include "cli/help.h"
#include "cli/usage_dates.h"
#include "cli/usage_err.h"
#include "client/base_url.h"
#include "temp_dir.h"
#include "testing/fixture_os.h"
#include "testing/run_binary.h"

namespace corvane::cli {
namespace {

using corvane::testing::kWindows;
using corvane::testing::RunBinary;
using corvane::testing::RunOptions;
using corvane::testing::RunResult;

// Texts as the built binary prints them (its built-in default may be empty or set).
std::string Top() { return HelpText(TopLevelHelp(), BuildDefaultBaseURL()); }
std::string CommandHelp(const std::string& name) {
  return HelpText(FindCommand(name)->Help, BuildDefaultBaseURL());
}
std::string Version() { return "corvane " + std::string(BuildVersion()) + "\n"; }
// A command whose arguments passed its checks goes on to load the settings, which these runs
// cannot read: on POSIX systems they have no HOME and no CORVANE_CONFIG_DIR; Windows always
// knows the profile folder, so there they are given a settings directory that others may read.
const std::string kPastChecks =
    kWindows ? "corvane: config is invalid or permissions are unsafe; run corvane doctor\n"
             : "corvane: no home directory for the config: $HOME is not defined\n";

const std::string& SharedSettingsDirectory() {
  static const TempDir dir;
  static const bool made = [] {
    dir.WriteFile("config.json",
                  R"({"version": 1, "base_url": "https://gw.example/v1", "key_store": "env"})");
    corvane::testing::SetMode(dir.Path(), 0755);
    return true;
  }();
  (void)made;
  return dir.Path();
}
// init past its checks asks for the address first (offering the build's default, if any); an
// empty stdin ends the set-up there.
std::string InitAsks() {
  auto def = client::CheckBuildBaseURL(BuildDefaultBaseURL());
  return "API base URL (https web or http onion, including /v1)" +
         (def && !def->empty() ? " [" + *def + "]" : std::string()) +
         ": corvane: setup input ended; rerun corvane init\n";
}

struct Run {
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env = {};
  std::string StdinData = {};
};

RunResult Corvane(const Run& run) {
  RunOptions options;
  options.Args = run.Args;
  options.Env = run.Env;
  options.Env["PATH"] = "/usr/bin:/bin";
  if (kWindows && !options.Env.contains("CORVANE_CONFIG_DIR")) {
    options.Env["CORVANE_CONFIG_DIR"] = SharedSettingsDirectory();
  }
  options.StdinData = run.StdinData;
  return RunBinary(CORVANE_BINARY_DIR "/corvane", options);
}

struct Case {
  cli::Run Run;
  int Status;
  std::string Out;
  std::string Err;
};

void Check(const Case& c) {
  std::string trace;
  for (const auto& a : c.Run.Args) {
    trace += " [" + a + "]";
  }
  SCOPED_TRACE("corvane" + trace);
  RunResult r = Corvane(c.Run);
  ASSERT_TRUE(r.SpawnError.empty()) << r.SpawnError;
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Status, c.Status);
  EXPECT_EQ(r.Out, c.Out);
  EXPECT_EQ(r.Err, c.Err);
}

TEST(CliBinaryTest, HelpAndVersion) {
  const std::string version_msg = "corvane: version takes no arguments\n";
  const Case cases[] = {
      {{{}}, 2, "", Top()},
      {{{"--help"}}, 0, Top(), ""},
      {{{"-h"}}, 0, Top(), ""},
      {{{"-help"}}, 0, Top(), ""},
      {{{"help"}}, 0, Top(), ""},
      {{{"--version"}}, 0, Version(), ""},
      {{{"version"}}, 0, Version(), ""},
      {{{"--version", "extra"}}, 0, Version(), ""},
      {{{"--version", "chat"}}, 0, Version(), ""},
      {{{"--version=false"}}, 2, "", Top()},  // no command left
      {{{"version", "extra"}}, 2, "", version_msg},
      {{{"version", "-help"}}, 2, "", version_msg},
      {{{"version", "-h"}}, 0, CommandHelp("version"), ""},
      {{{"version", "--help", "extra"}}, 0, CommandHelp("version"), ""},
      {{{"help", "help"}}, 0, CommandHelp("help"), ""},
      {{{"help", "--help"}}, 0, CommandHelp("help"), ""},
      {{{"help", "-h"}}, 0, CommandHelp("help"), ""},
      {{{"help", "-help"}}, 0, CommandHelp("help"), ""},
      {{{"help", "usage"}}, 0, CommandHelp("usage"), ""},
      {{{"help", "chat", "models"}},
       2,
       "",
       "corvane: help takes one command name\n" + CommandHelp("help")},
      {{{"help", "tor"}}, 2, "", "corvane: unknown help command \"tor\"\n" + CommandHelp("help")},
      {{{"help", "Chat"}}, 2, "", "corvane: unknown help command \"Chat\"\n" + CommandHelp("help")},
      {{{"chat", "--help"}}, 0, CommandHelp("chat"), ""},
      {{{"models", "-h", "--bogus"}}, 0, CommandHelp("models"), ""},
      {{{"balance", "x", "-help"}}, 0, CommandHelp("balance"), ""},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

TEST(CliBinaryTest, DispatchAndFlagErrors) {
  const auto cmd_err = [](const std::string& cmd, const std::string& msg) {
    return "corvane " + cmd + ": " + msg + "\n" + CommandHelp(cmd);
  };
  const Case cases[] = {
      // Unknown commands, case-sensitive, quoted with escapes.
      {{{"Chat"}}, 2, "", "corvane: unknown command \"Chat\"\n\n" + Top()},
      {{{"\x1b[31mred"}}, 2, "", "corvane: unknown command \"\\x1b[31mred\"\n\n" + Top()},
      {{{""}}, 2, "", "corvane: unknown command \"\"\n\n" + Top()},
      {{{"-"}}, 2, "", "corvane: unknown command \"-\"\n\n" + Top()},
      {{{"--", "--version"}}, 2, "", "corvane: unknown command \"--version\"\n\n" + Top()},
      // Top-level flag errors.
      {{{"-m", "x", "chat", "hello"}}, 2, "", "corvane: unknown flag -m\n" + Top()},
      {{{"--bogus", "models"}}, 2, "", "corvane: unknown flag --bogus\n" + Top()},
      {{{"---version"}}, 2, "", "corvane: bad flag syntax (use --name or --name=value)\n" + Top()},
      {{{"--=x"}}, 2, "", "corvane: bad flag syntax (use --name or --name=value)\n" + Top()},
      {{{"--base-url"}}, 2, "", "corvane: --base-url needs a value\n" + Top()},
      {{{"--key-stdin=maybe", "models"}},
       2,
       "",
       "corvane: invalid value for --key-stdin: want true or false (or leave the value out)\n" +
           Top()},
      // Command flag errors.
      {{{"models", "--version"}}, 2, "", cmd_err("models", "unknown flag --version")},
      {{{"balance", "--json=yes"}},
       2,
       "",
       cmd_err("balance", "invalid value for --json: want true or false (or leave the value out)")},
      {{{"usage", "--limit", "x"}},
       2,
       "",
       cmd_err("usage", "invalid value for --limit: want a whole number")},
      {{{"usage", "--offset=99999999999999999999"}},
       2,
       "",
       cmd_err("usage", "invalid value for --offset: want a whole number")},
      {{{"chat", "-m"}}, 2, "", cmd_err("chat", "-m needs a value")},
      {{{"chat", "--max-tokens"}}, 2, "", cmd_err("chat", "--max-tokens needs a value")},
      {{{"chat", "hello", "-m"}}, 2, "", cmd_err("chat", "-m needs a value")},
      {{{"chat", "-x"}}, 2, "", cmd_err("chat", "unknown flag -x")},
      {{{"key", "----"}}, 2, "", cmd_err("key", "bad flag syntax (use --name or --name=value)")},
      {{{"doctor", "--version"}}, 2, "", cmd_err("doctor", "unknown flag --version")},
      {{{"init", "--tor"}}, 2, "", cmd_err("init", "--tor needs a value")},
      {{{"proxy", "--\x1b]0;x\x07"}}, 2, "", cmd_err("proxy", "unknown flag --]0;x")},
      // Stray positionals, wherever they stand.
      {{{"models", "--json", "extra"}}, 2, "", "corvane: models takes no arguments\n"},
      {{{"models", "extra", "--json"}}, 2, "", "corvane: models takes no arguments\n"},
      {{{"models", "--", "--json"}}, 2, "", "corvane: models takes no arguments\n"},
      {{{"balance", "-"}}, 2, "", "corvane: balance takes no arguments\n"},
      {{{"usage", "x"}}, 2, "", "corvane: usage takes no arguments\n"},
      {{{"key", "extra"}}, 2, "", "corvane: key takes no arguments\n"},
      {{{"proxy", "extra"}}, 2, "", "corvane: proxy takes no arguments\n"},
      {{{"init", "extra"}}, 2, "", "corvane: init takes no arguments\n"},
      {{{"doctor", "extra"}}, 2, "", "corvane: doctor takes no arguments\n"},
      // A flag error wins over a stray positional seen before it.
      {{{"models", "extra", "--bogus"}}, 2, "", cmd_err("models", "unknown flag --bogus")},
      // Global flags after the command; flags after positionals.
      {{{"models", "--base-url", "https://x.example/v1", "--key-stdin"}}, 1, "", kPastChecks},
      {{{"chat", "hello", "-m", "x"}, {}, ""}, 1, "", kPastChecks},
      {{{"chat", "--", "-m"}}, 1, "", kPastChecks},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

TEST(CliBinaryTest, CommandArgumentChecks) {
  const auto usage = [](const std::string& msg) { return "corvane: " + msg + "\n"; };
  const std::string limit_msg = usage("--limit must be a whole number from 1 to 500");
  const std::string offset_msg = usage("--offset must be a whole number from 0 to 2147483147");
  const std::string listen_msg = "use 127.0.0.1:PORT for the local proxy\n";
  const Case cases[] = {
      {{{"models", "--sort", "Input"}},
       2,
       "",
       usage("--sort must be id, input, output, or context")},
      {{{"models", "--sort="}}, 2, "", usage("--sort must be id, input, output, or context")},
      {{{"models", "--sort", "context", "--reverse"}}, 1, "", kPastChecks},
      {{{"usage", "--limit", "0"}}, 2, "", limit_msg},
      {{{"usage", "--limit", "501"}}, 2, "", limit_msg},
      {{{"usage", "--limit", "-1"}}, 2, "", limit_msg},
      {{{"usage", "--limit", "500"}}, 1, "", kPastChecks},
      {{{"usage", "--limit", "0x1f4"}}, 1, "", kPastChecks},
      {{{"usage", "--offset", "2147483147"}}, 1, "", kPastChecks},
      {{{"usage", "--offset", "2147483148"}}, 2, "", offset_msg},
      {{{"usage", "--offset", "-1"}}, 2, "", offset_msg},
      {{{"usage", "--offset", "-1", "--limit", "0"}}, 2, "", limit_msg},
      {{{"usage", "--from", "2024-02-30"}}, 2, "", usage("--from must be a UTC date (YYYY-MM-DD)")},
      {{{"usage", "--to", "2024-1-5"}}, 2, "", usage("--to must be a UTC date (YYYY-MM-DD)")},
      {{{"usage", "--from", "2024-01-01", "--to", "2024-04-01"}}, 1, "", kPastChecks},
      {{{"usage", "--from", "2024-01-01", "--to", "2024-04-02"}},
       2,
       "",
       usage("--from and --to must describe an inclusive range of at most 92 UTC days")},
      {{{"chat", "--max-tokens", "0", "hi"}},
       2,
       "",
       usage("--max-tokens must be a positive integer")},
      {{{"chat", "--max-tokens=-3", "hi"}},
       2,
       "",
       usage("--max-tokens must be a positive integer")},
      {{{"chat", "--max-tokens", "1", "hi"}}, 1, "", kPastChecks},
      {{{"chat", "--history", "hi"}}, 2, "", usage("--history requires the interactive REPL")},
      {{{"chat", "--key-stdin"}, {}, "crv_key\n"},
       2,
       "",
       usage("a piped key needs a prompt argument; omit --key-stdin to read a piped prompt")},
      {{{"--key-stdin", "chat"}, {}, "crv_key\n"},
       2,
       "",
       usage("a piped key needs a prompt argument; omit --key-stdin to read a piped prompt")},
      {{{"--key-stdin", "chat", "--key-stdin=false"}, {}, "prompt\n"}, 1, "", kPastChecks},
      {{{"chat", "--interactive", "hi"}}, 1, "", kPastChecks},
      {{{"proxy", "--listen", "localhost:8787"}},
       2,
       "",
       "corvane: refusing to listen on localhost:8787: " + listen_msg},
      {{{"proxy", "--listen", "[::1]:8787"}},
       2,
       "",
       "corvane: refusing to listen on [::1]:8787: " + listen_msg},
      {{{"proxy", "--listen=127.0.0.1"}},
       2,
       "",
       "corvane: refusing to listen on 127.0.0.1: " + listen_msg},
      {{{"proxy", "--listen=127.0.0.2:8787"}},
       2,
       "",
       "corvane: refusing to listen on 127.0.0.2:8787: " + listen_msg},
      // An accepted address goes on to the settings.
      {{{"proxy", "--listen=127.0.0.1:0"}}, 1, "", kPastChecks},
      {{{"init", "--key-store", "File"}},
       2,
       "",
       usage("--key-store must be keychain, file, or env")},
      {{{"init", "--tor", "maybe"}}, 2, "", usage("--tor must be yes or no")},
      {{{"init", "--tor", "YES", "--key-store", "env"}}, 1, "", InitAsks()},
      {{{"init", "--key-store", "x", "--tor", "maybe"}},
       2,
       "",
       usage("--key-store must be keychain, file, or env")},
      {{{"init", "--socks", "10.0.0.5:9050"}},
       2,
       "",
       usage("--socks must be a local HOST:PORT (127.0.0.1, ::1 or localhost), e.g. --socks "
             "127.0.0.1:9050")},
      {{{"init", "--socks", "user@127.0.0.1:9050"}},
       2,
       "",
       usage("--socks takes a local HOST:PORT without a user name, e.g. --socks 127.0.0.1:9050.\n"
             "corvane: the saved Tor route already isolates circuits with fresh random SOCKS "
             "credentials per run.\n"
             "corvane: for your own SOCKS user name (https API addresses only; an .onion address "
             "always uses the saved route),\n"
             "corvane: run init --tor no and set HTTPS_PROXY=socks5h://user:x@127.0.0.1:9050 for "
             "each command")},
      {{{"init", "--tor", "maybe", "--socks", "10.0.0.5:9050"}},
       2,
       "",
       usage("--tor must be yes or no")},
      {{{"init", "--socks", "[::1]:9150", "--key-store", "env"}}, 1, "", InitAsks()},
  };
  for (const auto& c : cases) {
    Check(c);
  }
}

TEST(CliBinaryTest, HostileArgumentsNeitherCrashNorHang) {
  // Windows takes a command line of at most 32767 characters.
  const std::size_t longest = kWindows ? 25000 : 100000;
  std::vector<std::string> many = {"models"};
  for (std::size_t i = 0; i < longest / 20; ++i) {
    many.push_back(i % 2 ? "--json" : "--filter=\xff\xfe");
  }
  const std::vector<std::vector<std::string>> runs = {
      many,
      {"chat", std::string(longest + longest / 5, 'x')},
      {"--" + std::string(longest, 'a')},
      {std::string(longest, '\x80')},
      {"usage", "--limit=" + std::string(5000, '9')},
      {"chat", "-m", "\xc0\xaf", "--system", std::string(1, '\0') + "x", "hi"},
  };
  for (const auto& args : runs) {
    RunResult r = Corvane({args});
    ASSERT_TRUE(r.SpawnError.empty()) << r.SpawnError;
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Signal, 0);
    EXPECT_TRUE(r.Status == 1 || r.Status == 2) << r.Status;
  }
}

// In-process runs: the built-in default and the terminal test are injected.
struct InProcess {
  io::StringReader In{""};
  io::StringWriter Out;
  io::StringWriter Err;
  cli::App App;
  std::map<std::string, std::string> Env;

  explicit InProcess(std::string builtin) {
    App.StdIn = &In;
    App.StdOut = &Out;
    App.StdErr = &Err;
    App.BuiltinBaseURL = std::move(builtin);
    App.Version = "0123abcd";
    App.Getenv = [this](std::string_view name) {
      auto it = Env.find(std::string(name));
      return it == Env.end() ? std::string() : it->second;
    };
    // Never touch the real process's interrupt: nothing is subscribed.
    App.Interrupts = [](std::function<void()>) { return signals::Subscription(); };
  }

  int Run(std::vector<std::string> args) { return App.Run(Context::Background(), args); }
};

// Today's date comes from the environment's wall clock: a date after an injected "today" is
// refused as such (by the real clock it would be refused as too far back).
TEST(CliAppTest, UsageDatesFollowTheInjectedWallClock) {
  using namespace std::chrono;
  InProcess p("");
  p.App.WallClock = [] { return sys_days(year(2001) / 3 / 1) + hours(12); };
  EXPECT_EQ(p.Run({"usage", "--from", "2001-03-03"}), 2);
  EXPECT_NE(p.Err.str().find("--from is after today (UTC)"), std::string::npos) << p.Err.str();
}

TEST(CliAppTest, HelpFollowsTheBuiltInDefault) {
  struct DefaultCase {
    std::string Builtin;
    std::string Base;  // what {{base}} becomes
    std::string EnvLine;
  };
  const std::string line = "  CORVANE_BASE_URL      API URL, including /v1";
  const DefaultCase cases[] = {
      {"", "https://gateway.example/v1", line + "\n"},
      {"https://GW.example.net/", "https://gw.example.net/v1",
       line + " (default https://gw.example.net/v1)\n"},
      // Refused by the build check: behaves as if there were none.
      {"http://127.0.0.1:8080/v1", "https://gateway.example/v1", line + "\n"},
      {"https://api.corvane.example/v1", "https://gateway.example/v1", line + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Builtin);
    InProcess p(c.Builtin);
    ASSERT_EQ(p.Run({"--help"}), 0);
    EXPECT_NE(p.Out.str().find(c.EnvLine), std::string::npos) << p.Out.str();
    EXPECT_EQ(p.Out.str().find("{{"), std::string::npos);

    InProcess q(c.Builtin);
    ASSERT_EQ(q.Run({"help", "doctor"}), 0);
    EXPECT_NE(q.Out.str().find("  corvane doctor --base-url " + c.Base + "\n"), std::string::npos)
        << q.Out.str();
    InProcess r(c.Builtin);
    ASSERT_EQ(r.Run({"init", "-h"}), 0);
    EXPECT_NE(r.Out.str().find("  corvane init --base-url " + c.Base + " --tor no\n"),
              std::string::npos);
  }
}

TEST(CliAppTest, TopLevelHelpLayout) {
  const std::string help = HelpText(TopLevelHelp(), "");
  EXPECT_TRUE(
      help.starts_with("corvane: client for the corvane API (beta)\n\nUsage: corvane "
                       "[--base-url URL] [--key-stdin] <command> [flags] [args]\n\n"
                       "Commands:\n"));
  for (const char* want : {
           "  init                         guided setup, connection test and first-use key pin\n",
           "  models [--filter TEXT] [--sort id|input|output|context] [--reverse] [--json]\n"
           "                               model prices per 1M tokens (fee included)\n",
           "  chat [flags] [prompt]        interactive on a terminal; accepts piped prompts\n",
           "  help [command]               command help and examples\n\n"
           "Global flags (before or after the command):\n",
           "  --key-stdin           read the API key from the first line of a pipe, for this one\n"
           "                        command (never argv); init saves it, other commands only use "
           "it\n\nExamples:\n",
           "  corvane chat --sealed --stream -m vendor/model \"Explain this error\"\n"
           "  corvane proxy\n\n"
           "Environment (flags override environment, which overrides saved settings):\n",
           "  CORVANE_CONFIG_DIR    private settings directory (default ~/.config/corvane)\n"
           "  HTTPS_PROXY, HTTP_PROXY  alternative Tor route, e.g. socks5h://127.0.0.1:9050\n"
           "  NO_COLOR              disable terminal styling\n\n",
       }) {
    EXPECT_NE(help.find(want), std::string::npos) << want;
  }
  EXPECT_TRUE(help.ends_with(".\n"));
  EXPECT_EQ(help.find("\n\n\n"), std::string::npos);
  EXPECT_EQ(Commands().size(), 10u);
  for (const Command& command : Commands()) {
    const std::string name(command.Name);
    const std::string_view text = command.Help;
    EXPECT_TRUE(text.starts_with("Usage: corvane " + name)) << name;
    EXPECT_NE(text.find(name == "version" ? "\nExample:\n  corvane" : "\nExamples:\n  corvane"),
              std::string::npos)
        << name;
  }
}

TEST(CliAppTest, GlobalsSurviveTheCommandSetAndTheLaterValueWins) {
  // As run does it: the top-level set parses up to the command word, then the command's
  // set registers the same globals.
  struct GlobalsCase {
    std::vector<std::string> Top;
    std::vector<std::string> Command;
    std::string EnvBase;
    std::string Base;
    BaseSource Source;
    bool KeyStdin;
  };
  const GlobalsCase cases[] = {
      {{"--base-url", "A"}, {}, "", "A", BaseSource::kFlag, false},
      {{}, {"--base-url", "B"}, "", "B", BaseSource::kFlag, false},
      {{"--base-url", "A"}, {"--base-url=B"}, "", "B", BaseSource::kFlag, false},
      {{"--key-stdin"}, {}, "", "", BaseSource::kNone, true},
      {{"--key-stdin"}, {"--key-stdin=false"}, "", "", BaseSource::kNone, false},
      {{}, {}, "E", "E", BaseSource::kEnvironment, false},
      {{}, {"--base-url", ""}, "E", "", BaseSource::kFlag, false},
  };
  for (const auto& c : cases) {
    Globals g;
    g.BaseURL = c.EnvBase;
    g.BaseSource = c.EnvBase.empty() ? BaseSource::kNone : BaseSource::kEnvironment;
    flags::FlagSet top("corvane");
    g.Register(top);
    ASSERT_FALSE(top.Parse(c.Top));
    InProcess p("");
    auto& set = p.App.MakeFlagSet("models", g);
    EXPECT_EQ(p.App.CommandName, "models");
    EXPECT_EQ(p.App.Flags->Name(), "corvane models");
    auto [positionals, err] = Parse(set, c.Command);
    ASSERT_FALSE(err);
    EXPECT_EQ(g.BaseURL, c.Base);
    EXPECT_EQ(g.BaseSource, c.Source);
    EXPECT_EQ(g.KeyStdin, c.KeyStdin);
  }
}

TEST(CliAppTest, ParseCollectsPositionalsAnywhere) {
  struct ParseCase {
    std::vector<std::string> Args;
    std::vector<std::string> Positionals;
    std::string Model;
  };
  const ParseCase cases[] = {
      {{"hello", "-m", "x", "world"}, {"hello", "world"}, "x"},
      {{"-m", "x", "--", "-m", "y"}, {"-m", "y"}, "x"},
      {{"a", "--", "-m"}, {"a", "-m"}, ""},
      {{"-", "", "-m=z"}, {"-", ""}, "z"},
      // "--" taken as the value of -m is still the argument consumed last.
      {{"-m", "--", "a", "-x"}, {"a", "-x"}, "--"},
  };
  for (const auto& c : cases) {
    flags::FlagSet set("t");
    std::string model;
    set.StringVar(&model, "m", "", "");
    auto [positionals, err] = Parse(set, c.Args);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(positionals, c.Positionals);
    EXPECT_EQ(model, c.Model);
  }
  flags::FlagSet set("t");
  const std::vector<std::string> bad = {"a", "-x", "b"};
  auto [positionals, err] = Parse(set, bad);
  EXPECT_TRUE(err);
  EXPECT_TRUE(positionals.empty());
}

TEST(CliAppTest, EnvironmentAndTerminal) {
  {
    InProcess p("");
    p.Env["CORVANE_API_KEY"] = "crv_secret";
    p.Env["CORVANE_BASE_URL"] = "https://gw.example/v1";
    EXPECT_EQ(p.Run({"version"}), 0);
    EXPECT_EQ(p.Out.str(), "corvane 0123abcd\n");
  }
  {
    InProcess p("");
    p.App.IsTerminal = [] { return true; };
    EXPECT_EQ(p.Run({"init", "--key-stdin"}), 2);
    EXPECT_EQ(p.Err.str(),
              "corvane: pipe the key to --key-stdin or omit the flag for hidden input\n");
  }
  {
    // No prompt on a terminal opens the interactive chat; a prompt argument does not.
    // Told apart by their first check after the settings: the interactive chat wants a key,
    // the one-shot chat a model.
    InProcess p("");
    p.App.IsTerminal = [] { return true; };
    p.Env["CORVANE_CONFIG_DIR"] = "/nonexistent/corvane-test";
    p.Env["CORVANE_BASE_URL"] = "https://gw.example/v1";
    EXPECT_EQ(p.Run({"chat"}), 2);
    EXPECT_TRUE(p.Err.str().starts_with("corvane: no API key is set; nothing was sent.\n"))
        << p.Err.str();
    InProcess q("");
    q.App.IsTerminal = [] { return true; };
    EXPECT_EQ(q.Run({"chat", "--history", "hi"}), 2);
    EXPECT_EQ(q.Err.str(), "corvane: --history requires the interactive REPL\n");
  }
}

// The table's needs decide the run's resolution: without a key, a command that sends it stops
// before anything is sent (with the general failure, or the row's own words), and one that
// reads only public endpoints is not held back for a key: it goes on to the network (here an
// address that refuses at once).
TEST(CliAppTest, TheTableDecidesWhichCommandsNeedAKey) {
  const std::string no_key = "corvane: no API key is set; nothing was sent.\n";
  int checked = 0;
  for (const Command& command : Commands()) {
    if (command.Needs == Needs::kNothing) {
      continue;
    }
    ++checked;
    InProcess p("");
    p.Env["CORVANE_CONFIG_DIR"] = "/nonexistent/corvane-test";
    p.Env["CORVANE_BASE_URL"] = "https://127.0.0.1:1/v1";
    std::vector<std::string> args = {std::string(command.Name)};
    if (command.Name == "chat") {
      args.insert(args.end(), {"-m", "vendor/model", "hi"});
    }
    const int status = p.Run(args);
    EXPECT_NE(status, 0) << command.Name;
    EXPECT_EQ(p.Out.str(), "") << command.Name;
    if (command.Needs == Needs::kKeyedClient) {
      const std::string want =
          command.NoKey.empty() ? no_key : "corvane: " + std::string(command.NoKey) + "\n";
      EXPECT_TRUE(p.Err.str().starts_with(want)) << command.Name << ": " << p.Err.str();
      EXPECT_EQ(status, 2) << command.Name;
    } else {
      EXPECT_EQ(p.Err.str().find(no_key), std::string::npos) << command.Name << ": " << p.Err.str();
    }
  }
  EXPECT_EQ(checked, 6);  // models, chat, key, proxy, balance, usage
}

TEST(CliAppTest, CommandsOtherThanChatRunUnderAnInterruptibleContext) {
  InProcess p("");
  std::function<void()> fire;
  p.App.Interrupts = [&fire](std::function<void()> cb) {
    fire = cb;
    return signals::Subscription();
  };
  EXPECT_EQ(p.Run({"doctor"}), 1);
  ASSERT_TRUE(fire) << "doctor did not subscribe to interrupts";
  InProcess q("");
  if (kWindows) {  // a settings directory it cannot read, as Corvane() gives the binary there
    q.Env["CORVANE_CONFIG_DIR"] = SharedSettingsDirectory();
  }
  bool subscribed = false;
  q.App.Interrupts = [&subscribed](std::function<void()>) {
    subscribed = true;
    return signals::Subscription();
  };
  EXPECT_EQ(q.Run({"chat", "hi"}), 1);
  EXPECT_FALSE(subscribed) << "chat keeps interrupts for itself";
}

TEST(UsageErrTest, SharedNoKeyError) {
  const auto* u = As<UsageErr>(ErrNoKey);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(ErrNoKey.Message(),
            "no API key is set; nothing was sent.\ncorvane: run `corvane init` to save one, or "
            "set CORVANE_API_KEY (pipe it with --key-stdin for one command)");
  Error wrapped = Error::Wrap("chat: " + ErrNoKey.Message(), ErrNoKey);
  EXPECT_TRUE(Is(wrapped, ErrNoKey));
  EXPECT_NE(As<UsageErr>(wrapped), nullptr);
}

TEST(UsageDatesTest, Table) {
  using namespace std::chrono;
  // 2026-12-16 15:00 UTC.
  const auto now = sys_days(year(2026) / 12 / 16) + hours(15);
  const std::string range =
      "--from and --to must describe an inclusive range of at most 92 UTC days";
  struct DatesCase {
    std::string from, to, error;
  };
  const DatesCase cases[] = {
      {"", "", ""},
      {"", "1999-01-01", ""},
      {"", "2024-13-01", "--to must be a UTC date (YYYY-MM-DD)"},
      {"garbage", "2024-1-5", "--to must be a UTC date (YYYY-MM-DD)"},
      {"2024-02-30", "", "--from must be a UTC date (YYYY-MM-DD)"},
      {"2024-1-5", "", "--from must be a UTC date (YYYY-MM-DD)"},
      {"2024-01-05T00", "", "--from must be a UTC date (YYYY-MM-DD)"},
      {"+024-01-05", "", "--from must be a UTC date (YYYY-MM-DD)"},
      {"2024-02-29", "2024-02-29", ""},
      {"2024-01-01", "2024-04-01", ""},
      {"2024-01-01", "2024-04-02", range},
      {"2024-01-02", "2024-01-01", "--from must not be after --to"},
      {"2026-12-17", "", ""},
      {"2026-12-18", "", "--from is after today (UTC)"},
      {"2026-09-15", "", ""},
      {"2026-09-14", "", range},
  };
  for (const auto& c : cases) {
    Error err = CheckUsageDates(c.from, c.to, now);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.from << " " << c.to;
  }
}

}  // namespace
}  // namespace corvane::cli
