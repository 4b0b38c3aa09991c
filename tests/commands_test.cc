// The models, balance, usage and one-shot chat commands end to end: the real corvane binary
// against the stand-in gateway, each test with a fresh private directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

// Cases name only the fields they care about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "app_fixture.h"
#include "client/netx/http_client.h"
#include "http_test_util.h"
#include "platform/fs.h"
#include "platform/jsonx.h"
#include "temp_dir.h"
#include "testing/fixture_os.h"
#include "testing/gateway_fixture.h"
#include "testing/run_binary.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using corvane::testing::HaveTerminal;
using corvane::testing::kNoTerminal;
using corvane::testing::RunCorvane;
using corvane::testing::RunResult;

// Corvane on standard output of a terminal: see testing::RunOnTerminal.
std::string RunOnTerminal(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  return corvane::testing::RunOnTerminal(CORVANE_BINARY_DIR "/corvane", args, env);
}

constexpr std::string_view kKey = "crv_test_key";
constexpr std::string_view kNoKey =
    "corvane: no API key is set; nothing was sent.\n"
    "corvane: run `corvane init` to save one, or set CORVANE_API_KEY (pipe it with --key-stdin "
    "for one command)\n";

// Writes a private file the way the settings store expects it: directory 0700, file 0600.
void WritePrivate(const std::string& dir, const std::string& name, const std::string& data) {
  corvane::testing::MakeDirectory(dir, 0700);  // or it is there already
  const std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out << data) << path;
  out.close();
  corvane::testing::SetMode(path, 0600);
}

class CommandsTest : public corvane::testing::GatewayTest {
 protected:
  explicit CommandsTest(std::vector<std::string> gateway_args = {})
      : GatewayTest(std::move(gateway_args), "requests.log") {}

  std::string LogPath() const { return dir_ / "requests.log"; }

  // Runs corvane against the gateway: base URL flag first, the key in the environment.
  RunResult Corvane(std::vector<std::string> args, std::string stdin_data = "",
                    std::map<std::string, std::string> env = {
                        {"CORVANE_API_KEY", std::string(kKey)}}) {
    args.insert(args.begin(), {"--base-url", gw_.BaseURL()});
    return RunCorvane(ConfigDir(), std::move(args), std::move(env), std::move(stdin_data));
  }

  // The logged requests, one decoded JSON line each: member name to raw value.
  std::vector<std::vector<jsonx::Member>> Logged() {
    log_lines_.clear();
    std::ifstream in(LogPath());
    for (std::string line; std::getline(in, line);) {
      log_lines_.push_back(line);
    }
    std::vector<std::vector<jsonx::Member>> out;
    for (const std::string& line : log_lines_) {
      out.push_back(jsonx::Members(line).value_or(std::vector<jsonx::Member>{}));
    }
    return out;
  }
  // A text member of a logged request.
  static std::string Field(const std::vector<jsonx::Member>& entry, std::string_view key) {
    return jsonx::String(jsonx::Find(entry, key)).value_or("");
  }

  std::vector<std::string> log_lines_;
};

// ---- models ----

const std::string kNote = "Customer prices in USD per 1M tokens (fee included).\n";
const std::string kHeader = "MODEL                 CONTEXT  IN $/1M  OUT $/1M  TOOLS     NAME\n";
const std::string kEcho =
    "devgateway/echo       131K     $3.00    $15.00    yes       Echo (stand-in)\n";
const std::string kMini = "devgateway/echo-mini  33K      $0.25    $1.25     no tools  Echo Mini\n";
const std::string kPlain =
    "vendor/plain-model    8K       $1.00    $2.00     yes       Plain model\n";

TEST_F(CommandsTest, ModelsTables) {
  struct Case {
    std::vector<std::string> Flags;
    std::string Out;
  };
  const Case cases[] = {
      {{}, kNote + kHeader + kEcho + kMini + kPlain},
      {{"--sort", "context"}, kNote + kHeader + kEcho + kMini + kPlain},
      {{"--sort", "context", "--reverse"}, kNote + kHeader + kPlain + kMini + kEcho},
      {{"--sort", "input"}, kNote + kHeader + kMini + kPlain + kEcho},
      {{"--sort=output", "-reverse"}, kNote + kHeader + kEcho + kPlain + kMini},
      // The filter looks at "ID Name" in lower case: a name alone, or across the joint.
      {{"--filter", "PLAIN MODEL"},
       kNote + "MODEL               CONTEXT  IN $/1M  OUT $/1M  TOOLS  NAME\n" +
           "vendor/plain-model  8K       $1.00    $2.00     yes    Plain model\n"},
      {{"--filter", "mini echo"},
       kNote + "MODEL                 CONTEXT  IN $/1M  OUT $/1M  TOOLS     NAME\n" + kMini},
      {{"--filter", "zz\"z"},
       "No models match \"zz\\\"z\". Run corvane models without --filter "
       "to list all.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"models"};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    RunResult r = Corvane(args, "", {});  // no key: the catalogue needs none
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, c.Out) << c.Flags.size();
    EXPECT_EQ(r.Err, "");
  }
}

TEST_F(CommandsTest, ModelsJSON) {
  RunResult r = Corvane({"models", "--json", "--filter", "echo", "--sort", "input"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            R"({"data":[)"
            R"({"context_length":"32768","display_name":"","id":"devgateway/echo-mini",)"
            R"("name":"Echo Mini","pricing":{"prompt_per_1m":0.25,"completion_per_1m":"1.25"},)"
            R"("sealed_ok":false,"supports_tools":false},)"
            R"j({"context_length":131072,"display_name":"Echo (stand-in)","id":"devgateway/echo",)j"
            R"("name":"echo","pricing":{"prompt":"0.000003","completion":"0.000015"},)"
            R"("sealed_ok":true,"supports_tools":true}],)"
            R"("first_id":"devgateway/echo-mini","last_id":"devgateway/echo","object":"list"})"
            "\n");

  r = Corvane({"models", "--json", "--filter", "nothing"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, R"({"data":[],"first_id":null,"last_id":null,"object":"list"})"
                   "\n");
}

TEST_F(CommandsTest, ModelsUsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  };
  const Case cases[] = {
      {{"models", "--sort", "Input"}, "corvane: --sort must be id, input, output, or context\n"},
      {{"models", "extra"}, "corvane: models takes no arguments\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Corvane(c.Args);
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_TRUE(Logged().empty()) << log_lines_.front();
}

TEST_F(CommandsTest, ModelsGatewayErrorGoesToTheFailureReport) {
  Faults("500");
  RunResult r = Corvane({"models"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(r.Err.starts_with("corvane: HTTP 500")) << r.Err;
}

// A catalogue of the stand-in's own choosing: an ID with a terminal escape, and then none.
class CustomCatalogueTest : public CommandsTest {
 protected:
  CustomCatalogueTest() : CommandsTest({"--models", CatalogueFile()}) {}
  static std::string CatalogueFile() {
    static TempDir files;
    const std::string path = files / "models.json";
    std::ofstream(path) << R"({"data":[{"id":"evil\u001b[31m/x","name":"n\u0007ame",)"
                           R"("context_length":999500,"pricing":{"prompt_per_1m":0}},)"
                           R"({"id":""},{"id":7}]})";
    return path;
  }
};

TEST_F(CustomCatalogueTest, ControlCharactersAreRemovedAndUnknownPricesShowDashes) {
  RunResult r = Corvane({"models"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, kNote +
                       "MODEL       CONTEXT  IN $/1M  OUT $/1M  TOOLS  NAME\n"
                       "evil[31m/x  1M       -        -         yes    name\n");
}

class EmptyCatalogueTest : public CommandsTest {
 protected:
  EmptyCatalogueTest() : CommandsTest({"--models", CatalogueFile()}) {}
  static std::string CatalogueFile() {
    static TempDir files;
    const std::string path = files / "models.json";
    std::ofstream(path) << R"({"object":"list","data":[]})";
    return path;
  }
};

TEST_F(EmptyCatalogueTest, SaysSo) {
  RunResult r = Corvane({"models"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "No models are available right now; retry corvane models later.\n");
}

// A catalogue over the 32 MiB read limit: both commands that read it say so, instead of
// failing on JSON cut in the middle.
class HugeCatalogueTest : public CommandsTest {
 protected:
  HugeCatalogueTest() : CommandsTest({"--models", CatalogueFile()}) {}
  static std::string CatalogueFile() {
    static TempDir files;
    const std::string path = files / "models.json";
    std::ofstream(path) << R"({"data":[{"id":"a/one","name":")" << std::string(33u << 20, 'x')
                        << R"("}]})";
    return path;
  }
};

TEST_F(HugeCatalogueTest, IsReportedAsTooLarge) {
  const std::vector<std::string> commands[] = {{"models"},
                                               {"init", "--tor", "no", "--key-store", "env"}};
  for (const auto& args : commands) {
    RunResult r = Corvane(args);
    EXPECT_EQ(r.Status, 1) << args[0];
    EXPECT_EQ(r.Err, "corvane: the gateway's reply is too large (over 32 MiB)\n") << args[0];
    EXPECT_EQ(r.Out, "") << args[0];
  }
}

// ---- balance and usage ----

TEST_F(CommandsTest, Balance) {
  RunResult r = Corvane({"balance"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "AVAILABLE USD  HELD USD  TOTAL SPENT USD\n"
            "$12.5          $0.75     $3.000123\n");
  EXPECT_EQ(r.Err, "");

  r = Corvane({"balance", "--json"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, R"({"data":{"available":12.5,"held":0.75,"total_spent":3.000123}})"
                   "\n");

  r = Corvane({"balance"}, "", {});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err, kNoKey);

  Faults("401");
  r = Corvane({"balance"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Err.starts_with("corvane: HTTP 401")) << r.Err;
}

TEST_F(CommandsTest, UsagePagesAndJSON) {
  const std::string header =
      "UTC DAY     MODEL                 REQUESTS  INPUT TOKENS  OUTPUT TOKENS  COST USD\n";
  RunResult r = Corvane({"usage"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(
      r.Out,
      header +
          "2026-12-01  devgateway/echo       3         120           300            $0.000123\n"
          "2026-12-01  devgateway/echo-mini  1         10            20             $0.00001\n"
          "2026-12-03  devgateway/echo       12        4800          9100           $0.1509\n"
          "2026-12-07  vendor/plain-model    2         64            128            $0.00032\n"
          "2026-12-10  devgateway/echo       5         900           1500           $0.0252\n"
          "2026-12-14  devgateway/echo-mini  7         700           1400           $0.00193\n"
          "2026-12-15  devgateway/echo       1         5             9              $0.000150\n");
  EXPECT_EQ(r.Err, "");

  // A page that has a next one names the command that fetches it, over the gateway's range.
  r = Corvane({"usage", "--limit", "2", "--offset", "4"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "UTC DAY     MODEL                 REQUESTS  INPUT TOKENS  OUTPUT TOKENS  COST USD\n"
            "2026-12-10  devgateway/echo       5         900           1500           $0.0252\n"
            "2026-12-14  devgateway/echo-mini  7         700           1400           $0.00193\n");
  EXPECT_EQ(r.Err,
            "More usage: corvane usage --from 2026-11-16 --to 2026-12-15 --limit 2 --offset 6\n");

  // The header stands even for an empty page; the last page has no "More usage" line.
  r = Corvane({"usage", "--from", "2026-12-04", "--to", "2026-12-06"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "UTC DAY  MODEL  REQUESTS  INPUT TOKENS  OUTPUT TOKENS  COST USD\n");
  EXPECT_EQ(r.Err, "");

  r = Corvane({"usage", "--json", "--from", "2026-12-15", "--to", "2026-12-15"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            R"({"data":[{"day":"2026-12-15","model":"devgateway/echo","requests":1,)"
            R"("prompt_tokens":5,"completion_tokens":9,"cost":0.000150}],"from":"2026-12-15",)"
            R"("to":"2026-12-15","has_more":false,"next_offset":null})"
            "\n");

  // The queries as sent: offset always, limit when set, days only when given.
  std::vector<std::string> queries;
  for (const auto& entry : Logged()) {
    queries.push_back(Field(entry, "query"));
  }
  EXPECT_EQ(queries, (std::vector<std::string>{"limit=50&offset=0", "limit=2&offset=4",
                                               "from=2026-12-04&limit=50&offset=0&to=2026-12-06",
                                               "from=2026-12-15&limit=50&offset=0&to=2026-12-15"}));
}

TEST_F(CommandsTest, UsageRefusalsSendNothing) {
  struct Case {
    std::vector<std::string> Flags;
    std::string Err;
  };
  const std::string limit = "corvane: --limit must be a whole number from 1 to 500\n";
  const std::string offset = "corvane: --offset must be a whole number from 0 to 2147483147\n";
  const Case cases[] = {
      {{"--limit", "0"}, limit},
      {{"--limit", "501"}, limit},
      {{"--limit", "-1"}, limit},
      {{"--offset", "2147483148"}, offset},
      {{"--offset", "-1"}, offset},
      {{"--from", "2024-01-01", "--to", "2024-04-02"},
       "corvane: --from and --to must describe an inclusive range of at most 92 UTC days\n"},
      {{"--from", "2024-02-30"}, "corvane: --from must be a UTC date (YYYY-MM-DD)\n"},
      {{"--to", "2024-1-5"}, "corvane: --to must be a UTC date (YYYY-MM-DD)\n"},
      {{"stray"}, "corvane: usage takes no arguments\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"usage"};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    RunResult r = Corvane(args);
    EXPECT_EQ(r.Status, 2) << c.Err;
    EXPECT_EQ(r.Err, c.Err);
  }
  EXPECT_TRUE(Logged().empty()) << log_lines_.front();

  // The edges that pass.
  for (std::vector<std::string> flags :
       {std::vector<std::string>{"--limit", "500", "--offset", "2147483147"},
        std::vector<std::string>{"--from", "2024-01-01", "--to", "2024-04-01"},
        std::vector<std::string>{"--to", "2030-01-01"}}) {
    flags.insert(flags.begin(), "usage");
    RunResult r = Corvane(flags);
    EXPECT_EQ(r.Status, 0) << r.Err;
  }

  RunResult r = Corvane({"usage"}, "", {});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err, kNoKey);
}

// ---- chat ----

TEST_F(CommandsTest, ChatPlainAnswers) {
  struct Case {
    std::vector<std::string> Args;
    std::string StdinData;
    std::string Out;
  };
  const Case cases[] = {
      {{"chat", "-m", "devgateway/echo", "hello", "world"}, "", "echo: hello world\n"},
      {{"chat", "-m", "devgateway/echo", "--stream", "streamed", "answer"},
       "",
       "echo: streamed answer\n"},
      // A piped prompt loses its trailing line ends, and only those.
      {{"chat", "-m", "devgateway/echo"}, "  hello\r\n\r\n", "echo:   hello\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Corvane(c.Args, c.StdinData);
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err, "");
  }
}

TEST_F(CommandsTest, ChatUsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> Args;
    std::string StdinData;
    std::map<std::string, std::string> Env;
    std::string Err;
  };
  const std::map<std::string, std::string> key = {{"CORVANE_API_KEY", std::string(kKey)}};
  const Case cases[] = {
      {{"chat", "-m", "x", "--max-tokens", "0", "hi"},
       "",
       key,
       "corvane: --max-tokens must be a positive integer\n"},
      {{"chat", "-m", "x", "--history", "hi"},
       "",
       key,
       "corvane: --history requires the interactive REPL\n"},
      {{"chat", "-m", "x", "--key-stdin"},
       "crv_piped\nprompt\n",
       {},
       "corvane: a piped key needs a prompt argument; omit --key-stdin to read a piped prompt\n"},
      {{"chat", "hi"},
       "",
       key,
       "corvane: no model: pass -m <id> (see `corvane models`) or set CORVANE_MODEL\n"},
      {{"chat", "-m", "x"},
       "\n\r\n\n",
       key,
       "corvane: no prompt: pass it as an argument or on stdin\n"},
      {{"chat", "-m", "x", " \t"},
       "",
       key,
       "corvane: no prompt: pass it as an argument or on stdin\n"},
      {{"chat", "-m", "x", "hi"}, "", {}, std::string(kNoKey)},
  };
  for (const auto& c : cases) {
    RunResult r = Corvane(c.Args, c.StdinData, c.Env);
    EXPECT_EQ(r.Status, 2) << c.Err;
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_TRUE(Logged().empty()) << log_lines_.front();
}

TEST_F(CommandsTest, ChatPromptSizeLimitOnStdin) {
  const std::size_t limit = 8257535;
  RunResult r = Corvane({"chat", "-m", "devgateway/echo"}, std::string(limit + 1, 'a'));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "corvane: the prompt on stdin is too long (at most 8257535 bytes)\n");
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(Logged().empty()) << log_lines_.front();

  // 8 MiB each way, sealed: more time than the default under an emulator on a busy machine.
  r = RunCorvane(ConfigDir(), {"--base-url", gw_.BaseURL(), "chat", "-m", "devgateway/echo"},
                 {{"CORVANE_API_KEY", std::string(kKey)}}, std::string(limit, 'a'), 90s);
  EXPECT_EQ(r.Status, 0) << r.Err.substr(0, 300);
  EXPECT_EQ(r.Out, "echo: " + std::string(limit, 'a') + "\n");
}

TEST_F(CommandsTest, ChatSealedStreamPinsOnFirstUse) {
  RunResult r = Corvane({"chat", "--sealed", "--stream", "-m", "devgateway/echo", "hi", "there"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "echo: hi there\n");
  const std::string pins = ConfigDir() + "/known_keys.json";
  ASSERT_TRUE(
      r.Err.starts_with("corvane: first sealed request to " + gw_.BaseURL() + ": pinned its key "))
      << r.Err;
  EXPECT_TRUE(
      r.Err.ends_with(" in " + pins + " (check it against the website with `corvane key`)\n"))
      << r.Err;

  // The pin is found the next time: no announcement, and the key is not fetched again.
  r = Corvane({"chat", "--sealed", "-m", "devgateway/echo", "again"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "echo: again\n");
  EXPECT_EQ(r.Err, "");

  std::vector<std::string> paths;
  std::vector<std::string> bodies;
  for (const auto& entry : Logged()) {
    paths.push_back(Field(entry, "path"));
    bodies.push_back(Field(entry, "sealed_body"));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/sealed/key", "/v1/sealed/chat/completions",
                                             "/v1/sealed/chat/completions"}));
  // Without --max-tokens or a saved limit the request carries none.
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"",
                                      R"({"model":"devgateway/echo","messages":[{"role":"user",)"
                                      R"("content":"hi there"}],"stream":true})",
                                      R"({"model":"devgateway/echo","messages":[{"role":"user",)"
                                      R"("content":"again"}]})"}));
}

TEST_F(CommandsTest, ChatModelAndMaxTokensPrecedence) {
  WritePrivate(ConfigDir(), "config.json",
               R"({"version":1,"base_url":")" + gw_.BaseURL() +
                   R"(","key_store":"env","model":"saved/model","max_tokens":77})");
  struct Case {
    std::vector<std::string> Flags;
    std::map<std::string, std::string> Env;
    std::string Body;  // the request as the gateway opened it
  };
  const std::string msgs = R"("messages":[{"role":"user","content":"q"}])";
  const Case cases[] = {
      {{}, {}, R"({"max_tokens":77,"model":"saved/model",)" + msgs + "}"},
      {{},
       {{"CORVANE_MODEL", "env/model"}},
       R"({"max_tokens":77,"model":"env/model",)" + msgs + "}"},
      {{"-m", "a/model", "--model", "b/model", "--max-tokens", "5", "--system", "s"},
       {{"CORVANE_MODEL", "env/model"}},
       R"({"max_tokens":5,"model":"b/model","messages":[{"role":"system","content":"s"},)"
       R"({"role":"user","content":"q"}]})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"chat", "--sealed"};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    args.push_back("q");
    auto env = c.Env;
    env["CORVANE_API_KEY"] = kKey;
    RunResult r = Corvane(args, "", env);
    EXPECT_EQ(r.Status, 0) << r.Err;
  }
  std::vector<std::string> bodies;
  for (const auto& entry : Logged()) {
    if (Field(entry, "path") == "/v1/sealed/chat/completions") {
      bodies.push_back(Field(entry, "sealed_body"));
    }
  }
  std::vector<std::string> want;
  for (const auto& c : cases) {
    want.push_back(c.Body);
  }
  EXPECT_EQ(bodies, want);
}

TEST_F(CommandsTest, ChatFailuresGoToTheFailureReport) {
  // Pin first, so the queued faults meet the chat request itself.
  ASSERT_EQ(Corvane({"chat", "--sealed", "-m", "devgateway/echo", "pin"}).Status, 0);

  struct Case {
    std::string Fault;
    std::vector<std::string> Flags;
    std::string Out;
    std::string ErrStart;
  };
  const Case cases[] = {
      // A sealed stream cut before its end event: the text so far, then the failure.
      {"cut",
       {"--sealed", "--stream"},
       "echo: a long enough prompt\n",
       "corvane: envelope: sealed stream cut off before its end event\n"},
      // An event after the final one: the answer is all there, but the stream was tampered
      // with, as the proxy would also report.
      {"after-end",
       {"--sealed", "--stream"},
       "echo: a long enough prompt\n",
       "corvane: envelope: data after the end of the sealed stream\n"},
      {"stream-error", {"--stream"}, "echo: \n", "corvane: error in the stream"},
      {"500", {}, "", "corvane: HTTP 500"},
      {"unsealed;status=429;code=rate_limited;message=slow down",
       {"--sealed"},
       "",
       "corvane: HTTP 429 rate_limited: slow down (reply was not sealed: unauthenticated)"},
      {"unknown-kid", {"--sealed"}, "", "corvane: HTTP 400 sealed_unknown_kid: "},
  };
  for (const auto& c : cases) {
    Faults(c.Fault);
    std::vector<std::string> args = {"chat", "-m", "devgateway/echo"};
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());
    args.push_back("a long enough prompt");
    RunResult r = Corvane(args);
    EXPECT_EQ(r.Status, 1) << c.Fault << ": " << r.Err;
    EXPECT_TRUE(r.Err.starts_with(c.ErrStart)) << c.Fault << ": " << r.Err;
    // Whatever arrived before the failure stays, ended with a newline.
    EXPECT_EQ(r.Out, c.Out) << c.Fault;
  }
}

// ---- output, terminals and leftovers ----

TEST_F(CommandsTest, LostOutputIsReportedAndFails) {
  const std::vector<std::vector<std::string>> commands = {
      {"version"},
      {"--version"},
      {"help"},
      {"help", "models"},
      {"models", "--help"},
      {"models"},
      {"models", "--json"},
      {"balance"},
      {"balance", "--json"},
      {"usage"},
      {"usage", "--json"},
      {"key"},
      {"key", "--json"},
      {"doctor"},
      {"chat", "-m", "devgateway/echo", "hi"},
  };
  for (const bool closed : {false, true}) {
    for (const auto& command : commands) {
      testing::RunOptions options;
      options.Args = {"--base-url", gw_.BaseURL()};
      options.Args.insert(options.Args.end(), command.begin(), command.end());
      options.Env = {{"PATH", "/usr/bin:/bin"},
                     {"CORVANE_CONFIG_DIR", ConfigDir()},
                     {"CORVANE_API_KEY", std::string(kKey)}};
      if (closed) {
        options.StdoutClosed = true;
      } else {
        options.StdoutUnwritable = true;
      }
      RunResult r = testing::RunBinary(CORVANE_BINARY_DIR "/corvane", options);
      const std::string what = (closed ? "closed: " : "unwritable: ") + command[0] + " " +
                               (command.size() > 1 ? command[1] : "");
      EXPECT_EQ(r.Status, 1) << what << "\n" << r.Err;
      // Told once, whoever noticed first.
      const std::string told = "corvane: could not write the output: ";
      const std::size_t at = r.Err.find(told);
      EXPECT_NE(at, std::string::npos) << what << "\n" << r.Err;
      EXPECT_EQ(r.Err.find(told, at + 1), std::string::npos) << what << "\n" << r.Err;
      if (!closed && !corvane::testing::kWindows) {  // the reason /dev/full gives
        EXPECT_NE(r.Err.find("No space left on device"), std::string::npos) << what;
      }
    }
  }
}

TEST_F(CommandsTest, OneShotAnswersAreCleanedOnATerminalOnly) {
  // The stand-in echoes the prompt, so the prompt is the answer an attacker would send:
  // set the window title, write the clipboard, clear the screen, reverse the text.
  const std::string hostile =
      "title\x1b]0;owned\x07 clip\x1b]52;c;aGk=\x07 clear\x1b[2J\x1b[H rev\u202eesrever "
      "\xc3\xa9t\xc3\xa9";
  const std::string exact = "echo: " + hostile + "\n";
  const std::string cleaned =
      "echo: title]0;owned clip]52;c;aGk= clear[2J[H revesrever \xc3\xa9t\xc3\xa9\n";
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                                  {"CORVANE_CONFIG_DIR", ConfigDir()},
                                                  {"CORVANE_API_KEY", std::string(kKey)}};
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"--stream"}, {"--sealed", "--stream"}}) {
    std::vector<std::string> args = {"--base-url", gw_.BaseURL(), "chat", "-m", "devgateway/echo"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(hostile);
    SCOPED_TRACE(flags.empty() ? "whole" : flags.back());
    if (HaveTerminal()) {
      EXPECT_EQ(RunOnTerminal(args, env), cleaned);
    }
    // Scripts get the bytes as the model sent them.
    RunResult piped = RunCorvane(ConfigDir(), args, {{"CORVANE_API_KEY", std::string(kKey)}});
    EXPECT_EQ(piped.Status, 0) << piped.Err;
    EXPECT_EQ(piped.Out, exact);
  }
  if (!HaveTerminal()) {
    GTEST_SKIP() << "the terminal's part: " << kNoTerminal;
  }
}

// A proxy_token the settings store may not read is named in the failure, as every private
// file is, so the user knows which file to fix.
TEST_F(CommandsTest, AnUnreadableProxyTokenIsNamed) {
  WritePrivate(ConfigDir(), "proxy_token", std::string(64, 'a'));
  corvane::testing::SetMode(ConfigDir() + "/proxy_token", 0644);
  RunResult r = Corvane({"proxy", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Err.find("corvane: read " + ConfigDir() +
                       "/proxy_token: private file permissions "
                       "required"),
            std::string::npos)
      << r.Err;
}

// ---- text of a gateway's own choosing ----

// A gateway whose model, balance and usage replies the test chooses, so that they can hold
// whatever a hostile or broken gateway would send.
class ChosenRepliesTest : public ::testing::Test {
 protected:
  ChosenRepliesTest()
      : server_([this](http::ResponseWriter& w, http::Request& req) {
          std::string body;
          {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = replies_.find(req.Path);
            if (it == replies_.end()) {
              w.WriteHeader(404);
              return;
            }
            body = it->second;
          }
          w.Header().Set("Content-Type", "application/json");
          w.Header().Set("Content-Length", std::to_string(body.size()));
          w.Write(body);
        }) {}

  void Reply(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::move(body);
  }
  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--base-url", server_.URL("/v1")});
    return args;
  }
  RunResult Corvane(std::vector<std::string> args) {
    return RunCorvane(dir_ / "cfg", Args(std::move(args)),
                      {{"CORVANE_API_KEY", std::string(kKey)}});
  }
  std::string OnTerminal(std::vector<std::string> args) {
    return RunOnTerminal(Args(std::move(args)), {{"PATH", "/usr/bin:/bin"},
                                                 {"CORVANE_CONFIG_DIR", dir_ / "cfg"},
                                                 {"CORVANE_API_KEY", std::string(kKey)}});
  }

  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  TempDir dir_;
  testing::TestServer server_;
};

// A JSON string holding text exactly.
std::string Quoted(const std::string& text) {
  return boost::json::serialize(boost::json::value(text));
}

std::string ModelsReply(const std::string& id, const std::string& name) {
  return R"({"data":[{"id":)" + Quoted(id) + R"(,"name":)" + Quoted(name) +
         R"(,"context_length":1000,"pricing":{"prompt_per_1m":1,"completion_per_1m":2}}]})";
}

std::string UsageReply(const std::string& day, const std::string& model, const std::string& from,
                       const std::string& to, const std::string& next_offset) {
  return R"({"data":[{"day":)" + Quoted(day) + R"(,"model":)" + Quoted(model) +
         R"(,"requests":1,"prompt_tokens":5,"completion_tokens":9,"cost":0.25}],"from":)" +
         Quoted(from) + R"(,"to":)" + Quoted(to) + R"(,"has_more":true,"next_offset":)" +
         next_offset + "}";
}

// Every cell the gateway fills, and the values of the "More usage" hint, stay on their line
// and in their column: each kind of line break (and a tab) prints as a space, so the table or
// hint is the one a gateway sending spaces would get. Pipes and terminals alike.
TEST_F(ChosenRepliesTest, GatewayTextNeverLeavesItsCell) {
  const std::string breaks = "a\nb\rc\r\nd\u2028e\u2029f\tg";
  const std::string spaces = "a b c  d e f g";
  struct Case {
    const char* Column;
    std::vector<std::string> Args;
    std::string Path;
    std::function<std::string(const std::string&)> Reply;  // the reply with the text in place
    bool Table;  // on standard output (else the hint, on standard error)
  };
  const Case cases[] = {
      {"models MODEL",
       {"models"},
       "/v1/models",
       [](const std::string& t) { return ModelsReply("x/" + t, "Name"); },
       true},
      {"models NAME",
       {"models"},
       "/v1/models",
       [](const std::string& t) { return ModelsReply("x/m", "$9 " + t); },
       true},
      {"usage UTC DAY",
       {"usage"},
       "/v1/usage",
       [](const std::string& t) {
         return UsageReply("2026-12-15" + t, "m", "2026-12-01", "2026-12-15", "50");
       },
       true},
      {"usage MODEL",
       {"usage"},
       "/v1/usage",
       [](const std::string& t) {
         return UsageReply("2026-12-15", "m" + t, "2026-12-01", "2026-12-15", "50");
       },
       true},
      {"hint --from",
       {"usage"},
       "/v1/usage",
       [](const std::string& t) {
         return UsageReply("2026-12-15", "m", "2026-12-01" + t, "2026-12-15", "50");
       },
       false},
      {"hint --to",
       {"usage"},
       "/v1/usage",
       [](const std::string& t) {
         return UsageReply("2026-12-15", "m", "2026-12-01", "2026-12-15" + t, "50");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Column);
    Reply(c.Path, c.Reply(spaces));
    const RunResult want = Corvane(c.Args);
    ASSERT_EQ(want.Status, 0) << want.Err;
    const bool terminal = c.Table && HaveTerminal();
    const std::string want_terminal = terminal ? OnTerminal(c.Args) : "";
    Reply(c.Path, c.Reply(breaks));
    const RunResult got = Corvane(c.Args);
    EXPECT_EQ(got.Status, 0) << got.Err;
    EXPECT_EQ(got.Out, want.Out);
    EXPECT_EQ(got.Err, want.Err);
    if (terminal) {
      EXPECT_EQ(OnTerminal(c.Args), want_terminal);
    }
    // The table is its header and one row (after the price note for models); the hint one line.
    const std::string& printed = c.Table ? got.Out : got.Err;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'),
              c.Table ? (c.Args[0] == "models" ? 3 : 2) : 1)
        << printed;
  }
  if (!HaveTerminal()) {
    GTEST_SKIP() << "the terminal's part: " << kNoTerminal;
  }
}

// The hint is a command to run as it is: an offset that usage itself refuses gives no hint.
TEST_F(ChosenRepliesTest, NoHintThatCannotRun) {
  struct Case {
    std::string NextOffset;
    std::string Err;
  };
  const Case cases[] = {
      {"-1", ""},
      {"2147483148", ""},
      {"0", "More usage: corvane usage --from 2026-12-01 --to 2026-12-15 --limit 50 --offset 0\n"},
      {"2147483147",
       "More usage: corvane usage --from 2026-12-01 --to 2026-12-15 --limit 50 --offset "
       "2147483147\n"},
  };
  for (const Case& c : cases) {
    Reply("/v1/usage", UsageReply("2026-12-15", "m", "2026-12-01", "2026-12-15", c.NextOffset));
    const RunResult r = Corvane({"usage"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, c.Err) << c.NextOffset;
  }
}

// With --json a pipe or file gets the gateway's reply byte for byte; a terminal gets it cleaned
// as a chat answer is: no C1 control (here CSI), no bidi override, no invalid byte.
TEST_F(ChosenRepliesTest, JSONIsExactInPipesAndCleanOnTerminals) {
  const std::string hostile =
      "\xc2\x9b"
      "31m"
      "\xe2\x80\xae"
      "evil\xff";
  const std::string cleaned = "31mevil\xef\xbf\xbd";
  struct Case {
    std::vector<std::string> Args;
    std::string Path;
    std::string Reply;
    std::string Exact;  // what a pipe gets
  };
  const std::string credits =
      R"({"data":{"available":1,"held":0,"total_spent":0},"note":")" + hostile + R"("})";
  const std::string usage = R"({"data":[{"day":"2026-12-15","model":")" + hostile +
                            R"(","requests":1,"prompt_tokens":5,"completion_tokens":9,)"
                            R"("cost":0.25}],"from":"a","to":"b","has_more":false})";
  const std::string models = R"({"data":[{"name":")" + hostile + R"(","id":"m"}]})";
  const Case cases[] = {
      {{"balance", "--json"}, "/v1/credits", credits, credits + "\n"},
      {{"usage", "--json"}, "/v1/usage", usage, usage + "\n"},
      {{"models", "--json"},
       "/v1/models",
       models,
       R"({"data":[{"id":"m","name":")" + hostile +
           R"("}],"first_id":"m","last_id":"m"})"
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    Reply(c.Path, c.Reply);
    const RunResult piped = Corvane(c.Args);
    EXPECT_EQ(piped.Status, 0) << piped.Err;
    EXPECT_EQ(piped.Out, c.Exact);
    std::string want = c.Exact;
    want.replace(want.find(hostile), hostile.size(), cleaned);
    if (HaveTerminal()) {
      EXPECT_EQ(OnTerminal(c.Args), want);
    }
  }
  if (!HaveTerminal()) {
    GTEST_SKIP() << "the terminal's part: " << kNoTerminal;
  }
}

TEST_F(CommandsTest, AWriteRemovesCrashLeftoversFromThePrivateDirectory) {
  // What a writer killed before its rename leaves behind: the secret it was writing then.
  WritePrivate(ConfigDir(), ".corvane-5d1c0a7b9e3f2468", "crv_replaced_long_ago");
  WritePrivate(ConfigDir(), "notes", "not ours");
  RunResult r = Corvane({"key"});  // pins the key: one private write
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(TempDir::Names(ConfigDir()), (std::set<std::string>{"known_keys.json", "notes"}));
}

TEST_F(CommandsTest, AProxyVariableThatDoesNotApplyIsWarnedAbout) {
  struct Case {
    std::map<std::string, std::string> Env;
    std::string Warning;  // empty: none
  };
  const std::string https_base = "https://gw.example.invalid/v1";
  const std::string tail =
      "; requests to the API address go directly and its name is resolved here; set "
      "HTTPS_PROXY to send them through a proxy\n";
  const Case cases[] = {
      {{{"HTTP_PROXY", "socks5h://127.0.0.1:9050"}},
       "corvane: warning: HTTP_PROXY is set but does not apply to this API address's scheme" +
           tail},
      // Windows environment names ignore case: there the variable is named as it is looked up.
      {{{"all_proxy", "socks5h://127.0.0.1:9050"}},
       "corvane: warning: " + std::string(corvane::testing::kWindows ? "ALL_PROXY" : "all_proxy") +
           " is not used by corvane" + tail},
      // The variable that applies is set: nothing to warn about.
      {{{"HTTP_PROXY", "http://127.0.0.1:1"}, {"https_proxy", "http://127.0.0.1:1"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto env = c.Env;
    env["CORVANE_API_KEY"] = std::string(kKey);
    // Each command fails to connect; only the warning before that matters. Once per run.
    const std::vector<std::vector<std::string>> runs = {
        {"--base-url", https_base, "models"},
        {"--base-url", https_base, "doctor"},
        {"init", "--base-url", https_base, "--tor", "no", "--key-stdin", "--key-store", "file"},
    };
    for (const auto& args : runs) {
      RunResult r = RunCorvane(ConfigDir(), args, env, std::string(kKey) + "\n", 60s);
      SCOPED_TRACE((c.Env.empty() ? "none" : c.Env.begin()->first) + " " + args[2]);
      const std::size_t at = r.Err.find("corvane: warning: ");
      if (c.Warning.empty()) {
        EXPECT_EQ(at, std::string::npos) << r.Err;
      } else {
        ASSERT_NE(at, std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.substr(at, c.Warning.size()), c.Warning) << r.Err;
        EXPECT_EQ(r.Err.find("warning", at + c.Warning.size()), std::string::npos) << r.Err;
      }
    }
  }
  // Loopback addresses never use a proxy, so nothing is said there.
  RunResult local =
      Corvane({"models"}, "", {{"CORVANE_API_KEY", std::string(kKey)}, {"ALL_PROXY", "x://y"}});
  EXPECT_EQ(local.Status, 0) << local.Err;
  EXPECT_EQ(local.Err, "");
}

// The chat command in process, where stdin and interrupts can be what a test needs.
class ChatInProcessTest : public CommandsTest {
 protected:
  int Run(AppFixture& f, std::vector<std::string> args) {
    f.Env["CORVANE_API_KEY"] = kKey;
    f.Env["CORVANE_CONFIG_DIR"] = ConfigDir();
    args.insert(args.begin(), {"--base-url", gw_.BaseURL()});
    return f.App.Run(Context::Background(), args);
  }
};

TEST_F(ChatInProcessTest, PromptFromACharacterDeviceIsAnnounced) {
  // The null device is a character device, as a terminal is; it also gives an empty prompt.
  fs::UniqueFd null(corvane::testing::OpenNullDevice());
  ASSERT_TRUE(null);
  io::FdReader dev_null(null.get());
  AppFixture f;
  f.App.StdIn = &dev_null;
  EXPECT_EQ(Run(f, {"chat", "-m", "devgateway/echo"}), 2);
  EXPECT_EQ(f.Err.str(),
            "corvane: reading the prompt from the terminal; end it with Ctrl-D\n"
            "corvane: no prompt: pass it as an argument or on stdin\n");
  EXPECT_EQ(f.Out.str(), "");
}

TEST_F(ChatInProcessTest, InterruptCancelsTheRequest) {
  // Ctrl-C arrives the moment the request is bound to it: nothing reaches the gateway.
  AppFixture f;
  int subscriptions = 0;
  f.App.Interrupts = [&subscriptions](std::function<void()> cancel) {
    ++subscriptions;
    cancel();
    return signals::Subscription();
  };
  EXPECT_EQ(Run(f, {"chat", "--sealed", "-m", "devgateway/echo", "hi"}), 1);
  EXPECT_EQ(subscriptions, 1);
  EXPECT_EQ(f.Out.str(), "");
  EXPECT_TRUE(f.Err.str().starts_with("corvane: ")) << f.Err.str();
  EXPECT_TRUE(Logged().empty()) << log_lines_.front();
}

}  // namespace
}  // namespace corvane::cli
