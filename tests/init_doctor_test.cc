// corvane init and corvane doctor end to end: the real binary (and, for the key store and hidden
// input, the app in-process) against the stand-in gateway, each test with a fresh private
// directory.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/peer_missing.h"
#include "app_fixture.h"
#include "cli/run_context.h"
#include "client/client.h"
#include "client/config/keychain.h"
#include "client/config/settings.h"
#include "client/netx/socks.h"
#include "http_test_util.h"
#include "offline_tor.h"
#include "temp_dir.h"
#include "testing/fixture_os.h"
#include "testing/gateway_fixture.h"
#include "testing/run_binary.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using corvane::testing::DevGateway;
using corvane::testing::RunCorvane;
using corvane::testing::RunResult;

// Builds the exact stdout of a successful init, so the tests compare it whole. Only the model
// count and the fingerprint vary. For example, Summary(3, "ab") starts "Connection OK; 3 models
// available.\n" and has "Fingerprint: ab\n" as its third line. Any change to init's wording has to
// be made here too.
std::string Summary(std::size_t models, const std::string& fingerprint) {
  return "Connection OK; " + std::to_string(models) +
         " models available.\n"
         "Sealing key pinned (trust on first use).\n"
         "Fingerprint: " +
         fingerprint +
         "\n"
         "Config saved (directory 0700, files 0600).\n"
         "Compare the fingerprint using another trusted path: corvane key\n"
         "Next: corvane doctor; corvane chat; corvane proxy\n";
}

// What the Tor question is preceded by on this machine: init looks at the usual Tor ports.
std::string DetectLine() {
  // The same probe init runs is made here, so the expected stderr holds whether or not something
  // listens on a local Tor port. An empty result means nothing was found.
  const std::string found = netx::Detect(Context::Background());
  return found.empty() ? "No local SOCKS detected on 9050 or 9150.\n"
                       : "Local SOCKS detected on " + found + " (external Tor; pow: unknown).\n";
}

// A key store in memory; lie makes Load answer something other than what was stored.
class MemoryKeychain : public config::Keychain {
 public:
  // An account never stored gives ErrKeychainNoEntry. With Lie set, a stored "crv_piped" reads
  // back as "crv_pipedx", which lets a test see init's read-back check fail.
  Result<std::string> Load(const Context&, std::string_view account) override {
    auto it = Secrets.find(std::string(account));
    if (it == Secrets.end()) {
      return Fail(config::ErrKeychainNoEntry);
    }
    return Lie ? it->second + "x" : it->second;
  }
  // A set StoreError is returned before anything is recorded, so a failed store leaves Secrets as
  // it was. A later store for the same account overwrites the earlier secret.
  Error Store(const Context&, std::string_view account, std::string_view secret) override {
    if (StoreError) {
      return StoreError;
    }
    Secrets[std::string(account)] = std::string(secret);
    return {};
  }
  // The account used as the key here is expected to be the gateway's base URL, as
  // HiddenKeyGoesToTheKeychainAndIsReadBack checks.
  std::map<std::string, std::string> Secrets;
  // Lie and StoreError are set per case by KeychainFailuresLeaveOnlyThePin. The default of false
  // and an empty Error makes the store behave normally.
  bool Lie = false;
  Error StoreError;
};

// Uses gw_, dir_, ConfigDir() and Dev from GatewayTest. Every init run here points the binary at
// ConfigDir(), so the checks of file names and modes only see what that run wrote.
class InitTest : public corvane::testing::GatewayTest {
 protected:
  // Stdin comes after args in this helper but last in RunCorvane, so the helper reorders the
  // arguments. An empty stdin and no extra environment are the defaults.
  RunResult Corvane(std::vector<std::string> args, std::string stdin_data = "",
                    std::map<std::string, std::string> env = {}) {
    return RunCorvane(ConfigDir(), std::move(args), std::move(env), std::move(stdin_data));
  }

  // The gateway's current key, fetched through the API client itself.
  envelope::KeyInfo Offered() {
    // The client gets an empty API key and a directory under dir_ that is not ConfigDir().
    // Whatever it writes therefore cannot show up in the tests' listings of the config directory.
    auto api = client::New(gw_.BaseURL(), "", dir_ / "scratch", nullptr, "",
                           [](std::string_view) { return std::string(); });
    // EXPECT rather than ASSERT is used because this helper returns a value. On failure it hands
    // back an empty KeyInfo, so the caller's comparisons fail instead of dereferencing a missing
    // result.
    auto sealer = api.value()->FetchKey(Context::Background());
    EXPECT_TRUE(sealer.has_value());
    return sealer ? sealer->Info() : envelope::KeyInfo{};
  }

  void Rotate() { Dev("POST", "/_dev/rotate"); }

  // These are the settings a successful init is expected to save. They are encoded with
  // config::Encode so that config.json can be compared byte for byte. Tor and SOCKS keep their
  // defaults, which matches runs made without Tor.
  config::Settings Expected(config::KeyStoreKind key_store) const {
    config::Settings s;
    s.Version = 1;
    s.BaseURL = gw_.BaseURL();
    s.KeyStore = key_store;
    s.Model = "devgateway/echo";  // the first model marked sealed
    return s;
  }
};

// The three runs share one config directory. The first pins the key. The second, against the same
// gateway key, must leave known_keys.json byte-identical. The third, after a rotation, must fail
// without touching any file.
TEST_F(InitTest, FileStoreWritesPinKeyAndSettingsAndASecondRunKeepsThePin) {
  const envelope::KeyInfo key = Offered();
  // Line reading trims the piped key.
  RunResult r = Corvane(
      {"--base-url", gw_.BaseURL(), "init", "--tor", "NO", "--key-store", "file", "--key-stdin"},
      "  crv_first \n");
  // The run succeeding with "--tor NO" shows the answer is accepted in capitals as well.
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, Summary(3, key.Fingerprint));
  // The file-store warning is the whole of stderr, so init prints nothing else there in this mode.
  EXPECT_EQ(r.Err, "corvane: warning: API key file store selected (0600, unencrypted on disk)\n");
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/api_key"), "crv_first");
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/config.json"),
            config::Encode(Expected(config::KeyStoreKind::kFile)));
  // The directory must be 0700 and each of the three files 0600. These are the same modes the
  // summary line claims.
  EXPECT_EQ(TempDir::Mode(ConfigDir()), 0700u);
  for (const char* f : {"api_key", "config.json", "known_keys.json"}) {
    EXPECT_EQ(TempDir::Mode(ConfigDir() + "/" + f), 0600u) << f;
  }
  const std::string pins = TempDir::ReadFile(ConfigDir() + "/known_keys.json");
  // The pin file must hold the offered public key itself, not only its fingerprint.
  EXPECT_NE(pins.find(key.PublicKey), std::string::npos);

  // Same gateway key: success, and the pin (with its time) is left as it was.
  r = Corvane(
      {"--base-url", gw_.BaseURL(), "init", "--tor", "no", "--key-store", "file", "--key-stdin"},
      "crv_second\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  // Byte equality with the first run's file shows the pin, including its recorded time, was not
  // rewritten.
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/known_keys.json"), pins);
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/api_key"), "crv_second");

  // A changed gateway key stops before anything is saved.
  Rotate();
  // This run asks for the env store and a new key, yet config.json keeps kFile and api_key keeps
  // "crv_second". That shows the key-change refusal comes before any write.
  r = Corvane(
      {"--base-url", gw_.BaseURL(), "init", "--tor", "no", "--key-store", "env", "--key-stdin"},
      "crv_third\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  // The warning starts with an empty line, so the check matches from the leading newline.
  EXPECT_TRUE(r.Err.starts_with("\ncorvane: WARNING: THE GATEWAY'S SEALED KEY HAS CHANGED\n"))
      << r.Err;
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/known_keys.json"), pins);
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/api_key"), "crv_second");
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/config.json"),
            config::Encode(Expected(config::KeyStoreKind::kFile)));
}

// One pipe feeds three reads in order: the address, the Tor answer, then the key. Piped answers
// are not echoed, so on stderr each prompt runs straight into the next output with no newline of
// its own.
TEST_F(InitTest, PromptsShareTheKeyPipeAndEnvStoreSavesNoKey) {
  // The first piped line answers the address question, the second the Tor question.
  RunResult r =
      Corvane({"init", "--key-store", "env", "--key-stdin"}, gw_.BaseURL() + "\nNo\ncrv_k\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, Summary(3, Offered().Fingerprint));
  EXPECT_EQ(r.Err, "API base URL (https web or http onion, including /v1): " + DetectLine() +
                       "Use Tor? yes/no [yes]: "
                       "Keep CORVANE_API_KEY set for future commands; the key is not saved.\n");
  // With the env store no api_key file is made. Only the settings and the pin are written.
  EXPECT_EQ(TempDir::Names(ConfigDir()), (std::set<std::string>{"config.json", "known_keys.json"}));
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/config.json"),
            config::Encode(Expected(config::KeyStoreKind::kEnv)));
}

// One model says sealed_ok false and the other omits the field. Init counts neither as sealed, so
// it saves an empty Model but still reports both models.
TEST_F(InitTest, NoSealedModelMeansNoSavedModel) {
  const std::string models = dir_ / "models.json";
  // The temporary ofstream is closed at the end of the statement, so the file is complete before
  // the gateway reads it.
  std::ofstream(models) << R"({"object":"list","data":[{"id":"a/one","sealed_ok":false},)"
                        << R"({"id":"a/two"}]})";
  // A second gateway serving this catalogue, separate from gw_. Its port is checked so that a
  // gateway that failed to start stops the test here.
  DevGateway gw({"--models", models});
  ASSERT_GT(gw.Port(), 0);
  // The key comes only from CORVANE_API_KEY. No --key-stdin is given and the pipe is empty.
  RunResult r = Corvane({"--base-url", gw.BaseURL(), "init", "--tor", "no", "--key-store", "env"},
                        "", {{"CORVANE_API_KEY", "crv_env"}});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(r.Out.starts_with("Connection OK; 2 models available.\n")) << r.Out;
  auto saved = config::Load(ConfigDir());
  // Both the load result and the settings it holds must be present before they are dereferenced
  // below.
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->Model, "");
  EXPECT_EQ((*saved)->BaseURL, gw.BaseURL());
}

// Refusals: each stops before anything is written.
TEST_F(InitTest, RefusalsWriteNothing) {
  // The cases expect nothing to answer on this port, whether it is used as a SOCKS address or
  // otherwise.
  const int dead = corvane::testing::FreePort();
  const std::string dead_socks = "127.0.0.1:" + std::to_string(dead);
  const std::string url = gw_.BaseURL();
  const std::string format =
      "corvane: invalid API key format; use the key from the API keys page\n";
  // Status is the exit code. In these cases 2 marks input that was rejected and 1 marks a failure
  // to read input or to connect.
  struct Case {
    std::vector<std::string> Args;
    std::string StdinData;
    std::map<std::string, std::string> Env;
    int Status;
    std::string Err;  // the whole of stderr
  };
  // The first three cases fail the key format check. The first is "crv_k " from the environment,
  // which is not trimmed. The second has another prefix, and the third has a tab inside the key.
  // In the fourth, the piped "crv_k" is never read, because without --key-stdin only hidden input
  // is tried.
  const Case cases[] = {
      // Environment keys are taken as they are; a piped one is trimmed.
      {{"--base-url", url, "init", "--tor", "no", "--key-store", "env"},
       "",
       {{"CORVANE_API_KEY", "crv_k "}},
       2,
       format},
      {{"--base-url", url, "init", "--tor", "no", "--key-stdin"}, "sk-other\n", {}, 2, format},
      {{"--base-url", url, "init", "--tor", "no", "--key-stdin"}, "crv_a\tb\n", {}, 2, format},
      // No key at all on a pipe: there is no hidden input to fall back to.
      {{"--base-url", url, "init", "--tor", "no"},
       "crv_k\n",
       {},
       1,
       "corvane: could not read hidden API key; rerun init or use --key-stdin\n"},
      {{"--base-url", url, "init", "--tor", "no", "--key-stdin"},
       "",
       {},
       1,
       "corvane: could not read hidden API key; rerun init or use --key-stdin\n"},
      // An onion address is refused without Tor before any key is read.
      {{"--base-url", "http://abcdef.onion/v1", "init", "--tor", "no", "--key-stdin"},
       "",
       {},
       2,
       "corvane: onion addresses require Tor; rerun with --tor yes\n"},
      {{"--base-url", url, "init", "--key-stdin"},
       "maybe\n",
       {},
       2,
       DetectLine() + "Use Tor? yes/no [yes]: corvane: --tor must be yes or no\n"},
      {{"init", "--tor", "no"},
       "",
       {},
       1,
       "API base URL (https web or http onion, including /v1): corvane: setup input ended; "
       "rerun corvane init\n"},
      // Chosen Tor that does not answer: no direct fallback.
      {{"--base-url", url, "init", "--tor", "yes", "--socks", dead_socks, "--key-stdin"},
       "crv_k\n",
       {},
       1,
       "corvane: Tor SOCKS unavailable; start Tor on 9050 or 9150, or pass --socks "
       "127.0.0.1:PORT; no direct fallback\n"},
      {{"--base-url", url, "init", "--socks", dead_socks, "--key-stdin"},
       "yes\ncrv_k\n",
       {},
       1,
       "Local SOCKS detected on " + dead_socks +
           " (external Tor; pow: unknown).\nUse Tor? yes/no [yes]: corvane: Tor SOCKS "
           "unavailable; start Tor on 9050 or 9150, or pass --socks 127.0.0.1:PORT; no direct "
           "fallback\n"},
  };
  // Each case's arguments are joined in brackets and passed to SCOPED_TRACE, so a failure names
  // the arguments of the case that broke.
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.Args) {
      trace += " [" + a + "]";
    }
    SCOPED_TRACE(trace);
    RunResult r = Corvane(c.Args, c.StdinData, c.Env);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.Err);
    // The config directory must still list no files, even in the cases that got as far as reaching
    // the gateway.
    EXPECT_TRUE(TempDir::Names(ConfigDir()).empty());
  }
}

// The start of stderr is checked with find, so it may appear anywhere. For the last case an empty
// ErrStart always matches at position 0, so only the status, the empty stdout and the absence of
// files are checked.
TEST_F(InitTest, AddressRefusals) {
  struct Case {
    std::vector<std::string> Args;
    std::string StdinData;
    int Status;
    std::string ErrStart;
  };
  const Case cases[] = {
      {{"--base-url", "http://gw.example/v1", "init", "--tor", "no"},
       "",
       2,
       "corvane: refusing plain http to http://gw.example/v1: "},
      {{"--base-url", "ftp://gw.example/v1", "init"}, "", 2, "corvane: "},
      // An empty answer takes the offered default; this build may offer none.
      {{"init", "--tor", "no"}, "\n", 2, ""},
  };
  for (const auto& c : cases) {
    // The second argument labels the case: the URL for the first two and "--tor" for the last.
    SCOPED_TRACE(c.Args[1]);
    RunResult r = Corvane(c.Args, c.StdinData);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find(c.ErrStart), std::string::npos) << r.Err;
    EXPECT_TRUE(TempDir::Names(ConfigDir()).empty());
  }
}

// In-process runs for what a pipe cannot show: the key store and hidden input.
class InitInProcessTest : public InitTest {
 protected:
  // Runs the app in-process with the config directory set through its environment and this test's
  // MemoryKeychain installed. The test keeps a shared handle to the keychain, so it can inspect
  // Secrets afterwards.
  int Run(AppFixture& f, std::vector<std::string> args) {
    f.Env["CORVANE_CONFIG_DIR"] = ConfigDir();
    f.App.Keychain = keychain_;
    return f.App.Run(Context::Background(), args);
  }
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
};

// ReadSecret is replaced, so the hidden prompt is answered without a terminal. The prompt ends in
// a newline because hidden input is not echoed. The key lands in the keychain under the base URL,
// and no api_key file is written.
TEST_F(InitInProcessTest, HiddenKeyGoesToTheKeychainAndIsReadBack) {
  AppFixture f;
  f.App.ReadSecret = [](const Context&) -> Result<std::string> { return "crv_hidden"; };
  ASSERT_EQ(Run(f, {"--base-url", gw_.BaseURL(), "init", "--tor", "no"}), 0) << f.Err.str();
  EXPECT_EQ(f.Err.str(), "API key (hidden): \n");
  EXPECT_EQ(keychain_->Secrets,
            (std::map<std::string, std::string>{{gw_.BaseURL(), "crv_hidden"}}));
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/config.json"),
            config::Encode(Expected(config::KeyStoreKind::kKeychain)));
  EXPECT_EQ(TempDir::Names(ConfigDir()), (std::set<std::string>{"config.json", "known_keys.json"}));
}

// Each case starts from an empty config directory and fails the key save in its own way. Only
// known_keys.json is left, which shows the pin is written before the key is stored.
TEST_F(InitInProcessTest, KeychainFailuresLeaveOnlyThePin) {
  struct Case {
    bool Lie;
    Error StoreError;
    std::string Err;
  };
  const Case cases[] = {
      {true, {}, "corvane: OS keychain did not save the key; run init again\n"},
      {false, config::ErrKeychainStoreUnavailable,
       "corvane: " + config::ErrKeychainStoreUnavailable.Message() + "\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(ConfigDir());
    keychain_->Lie = c.Lie;
    keychain_->StoreError = c.StoreError;
    // The AppFixture is built with the piped key as its stdin.
    AppFixture f("crv_piped\n");
    EXPECT_EQ(Run(f, {"--base-url", gw_.BaseURL(), "init", "--tor", "no", "--key-stdin"}), 1);
    EXPECT_EQ(f.Err.str(), c.Err);
    EXPECT_EQ(f.Out.str(), "");
    EXPECT_EQ(TempDir::Names(ConfigDir()), (std::set<std::string>{"known_keys.json"}));
  }
}

// With the hidden read ending in ErrEOF, nothing at all is written, not even the pin.
TEST_F(InitInProcessTest, FailedHiddenInputIsReported) {
  AppFixture f;
  f.App.ReadSecret = [](const Context&) -> Result<std::string> { return Fail(io::ErrEOF); };
  EXPECT_EQ(Run(f, {"--base-url", gw_.BaseURL(), "init", "--tor", "no"}), 1);
  EXPECT_EQ(f.Err.str(),
            "API key (hidden): \n"
            "corvane: could not read hidden API key; rerun init or use --key-stdin\n");
  EXPECT_TRUE(TempDir::Names(ConfigDir()).empty());
}

TEST_F(InitInProcessTest, AddressPromptOffersTheBuiltInDefault) {
  const std::string bad_key =
      "corvane: invalid API key format; use the key from the API keys page\n";
  struct Case {
    std::string Builtin;
    std::string Answer;
    int Status;
    std::string Err;
  };
  const Case cases[] = {
      // An empty answer takes the default, and the run goes on to the key.
      {"https://GW.example/", "\n", 2,
       "API base URL (https web or http onion, including /v1) [https://gw.example/v1]: " + bad_key},
      // A default the build check refuses is not offered.
      {"http://127.0.0.1:8080/v1", "https://gw.example/v1\n", 2,
       "API base URL (https web or http onion, including /v1): " + bad_key},
      // Nothing offered and nothing answered: there is no address to set up.
      {"", "\n", 2,
       "API base URL (https web or http onion, including /v1): corvane: " + ErrNoAddress.Message() +
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Builtin);
    // After the address answer comes a key with the wrong format. Every case therefore stops with
    // status 2 at the key check and writes nothing.
    AppFixture f(c.Answer + "sk-bad\n");
    f.App.BuiltinBaseURL = c.Builtin;
    EXPECT_EQ(Run(f, {"init", "--tor", "no", "--key-stdin"}), c.Status);
    EXPECT_TRUE(f.Err.str().starts_with(c.Err)) << f.Err.str();
    EXPECT_TRUE(TempDir::Names(ConfigDir()).empty());
  }
}

// Tor chosen with a SOCKS port that answers: init goes through it and never around it.
class InitOverTorTest : public InitTest {
 protected:
  // One OfflineTor serves the whole suite. Its ownership moves into a raw static pointer that
  // TearDownTestSuite deletes. If Start yields null, tor_ stays null and SetUp reports the missing
  // peer through CORVANE_PEER_MISSING.
  static void SetUpTestSuite() { tor_ = corvane::testing::OfflineTor::Start().release(); }
  static void TearDownTestSuite() {
    delete tor_;
    tor_ = nullptr;
  }
  void SetUp() override {
    InitTest::SetUp();
    if (tor_ == nullptr) {
      CORVANE_PEER_MISSING() << "tor is not installed or did not open its SOCKS port";
    }
  }
  // The pointer is static inline, so every test in the suite shares the single tor process.
  static inline corvane::testing::OfflineTor* tor_ = nullptr;
};

// The first run answers the Tor question with an empty line, which takes the default "yes". Its
// detection line names the --socks address given. The second run tries an onion name the offline
// tor cannot reach. The third declines Tor and succeeds directly with the same --socks present.
TEST_F(InitOverTorTest, ChosenTorIsUsedAndNeverBypassed) {
  const std::string socks = tor_->SOCKS();
  // The given address is named, the answer chooses Tor; the offline tor cannot reach the
  // gateway, so the model test fails and nothing is saved.
  RunResult r =
      Corvane({"--base-url", gw_.BaseURL(), "init", "--socks", socks, "--key-stdin"}, "\ncrv_k\n");
  // Exit 1 with nothing written shows the failed Tor route does not fall back to a direct
  // connection.
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(r.Err.starts_with("Local SOCKS detected on " + socks +
                                " (external Tor; pow: unknown).\n"
                                "Use Tor? yes/no [yes]: "
                                "corvane: using external Tor SOCKS; pow: unknown\n"
                                "corvane: the Tor SOCKS port (socks5h://" +
                                socks + ")"))
      << r.Err;
  EXPECT_TRUE(TempDir::Names(ConfigDir()).empty());

  r = Corvane({"--base-url", "http://thisisnotavalidonionname.onion/v1", "init", "--tor", "yes",
               "--socks", socks, "--key-stdin"},
              "crv_k\n");
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(
      r.Err.starts_with("corvane: using external Tor SOCKS; pow: unknown\n"
                        "corvane: the onion service thisisnotavalidonionname.onion did "
                        "not answer over Tor"))
      << r.Err;
  EXPECT_TRUE(TempDir::Names(ConfigDir()).empty());

  // Tor declined: the given SOCKS address is dropped and the gateway is reached directly.
  r = Corvane({"--base-url", gw_.BaseURL(), "init", "--tor", "no", "--socks", socks, "--key-store",
               "env", "--key-stdin"},
              "crv_k\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/config.json"),
            config::Encode(Expected(config::KeyStoreKind::kEnv)));
}

// corvane doctor: one line per check on stdout, nothing on stderr.

std::string L(const std::string& label, const std::string& result, const std::string& fix = "") {
  // Builds one doctor line in the form "label: result", adding " — Fix: " and the fix when a fix
  // is given. For example, L("balance", "OK") gives "balance: OK\n", and L("usage", "SKIP",
  // kRestore) gives "usage: SKIP — Fix: restore connectivity first\n".
  return label + ": " + result + (fix.empty() ? "" : " \u2014 Fix: " + fix) + "\n";
}

// These lines and fix texts are shared by several doctor tests. A change in doctor's wording has
// to be made here once.
const std::string kTorOff =
    L("Tor", "off (optional; corvane init --tor yes routes requests through Tor)");
const std::string kNotPinned = L("key pin",
                                 "not pinned yet (pinned on first sealed use; corvane key pins it "
                                 "now and shows the fingerprint to compare over another trusted "
                                 "path)");
const std::string kBadKey =
    "the API key is not valid or revoked; run corvane init and enter an active key from the "
    "website's API keys page";
const std::string kNetwork = "check network and Tor; run corvane init to correct the API URL";
const std::string kRestore = "restore connectivity first";

class DoctorTest : public InitTest {
 protected:
  // Options in pre are placed before the "doctor" subcommand. Doctor runs always get empty stdin.
  RunResult Doctor(std::map<std::string, std::string> env = {}, std::vector<std::string> pre = {}) {
    pre.push_back("doctor");
    return Corvane(pre, "", std::move(env));
  }
  std::vector<std::string> Base() const { return {"--base-url", gw_.BaseURL()}; }
};

// Init saves a file-store key first, so doctor reads it from disk and reports every check OK with
// exit 0. After a rotation, doctor fails only through the pin line and must leave both saved files
// as they were.
TEST_F(DoctorTest, HealthySetUpAfterInit) {
  RunResult r = Corvane(
      {"--base-url", gw_.BaseURL(), "init", "--tor", "no", "--key-store", "file", "--key-stdin"},
      "crv_saved\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::string pins = TempDir::ReadFile(ConfigDir() + "/known_keys.json");
  const std::string settings = TempDir::ReadFile(ConfigDir() + "/config.json");

  // The saved key is read from its file; the file-store warning is not part of the report.
  r = Doctor();
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out, L("config", "OK") + kTorOff + L("connectivity", "OK") +
                       L("key pin", "OK (trust on first use)") +
                       L("models", "OK (configured API key accepted)") + L("balance", "OK") +
                       L("usage", "OK"));

  // A different key offered: the pin is reported, never replaced.
  Rotate();
  r = Doctor();
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find(L("key pin", "FAIL",
                         "compare the offered fingerprint over another trusted path; only then "
                         "run corvane key --repin")),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/known_keys.json"), pins);
  EXPECT_EQ(TempDir::ReadFile(ConfigDir() + "/config.json"), settings);
}

// Environment-only runs against the stand-in gateway, some with queued faults (one per
// request, in the order doctor asks: key, models, balance, usage).
TEST_F(DoctorTest, GatewayAnswersBecomeLines) {
  // Each case clears the fault queue and then queues its own faults. The first fault applies to
  // the key fetch, so "delay;ms=0" at the front leaves the key fetch working and moves the next
  // entries onto models, balance and usage in turn.
  const std::string same_models = "the same API key problem as the models line";
  const std::string head = L("config", "environment only") + kTorOff;
  struct Case {
    std::string Name;
    std::string Faults;
    std::string Key;
    int Status;
    // Out covers only what follows the config and Tor lines. The test adds head in front of it.
    std::string Out;  // after config and Tor
  };
  // In "revoked", a 401 on models makes balance and usage point back to the models line. In
  // "suspended", only models gets a fault, so balance and usage stay OK. In "key fetch error", the
  // single 500 hits the key fetch: connectivity fails and the pin is skipped, while models,
  // balance and usage still pass.
  const Case cases[] = {
      {"unpinned", "", "crv_k", 0,
       L("connectivity", "OK") + kNotPinned + L("models", "OK (configured API key accepted)") +
           L("balance", "OK") + L("usage", "OK")},
      {"no key", "", "", 1,
       L("connectivity", "OK") + kNotPinned +
           L("models", "OK (public list; API key untested)",
             "run corvane init to configure and test an API key") +
           L("balance", "SKIP (no API key configured)") +
           L("usage", "SKIP (no API key configured)")},
      // The model list is public, so a foreign key first shows at the balance.
      {"balance 401", "", "sk-foreign", 1,
       L("connectivity", "OK") + kNotPinned + L("models", "OK (configured API key accepted)") +
           L("balance", "FAIL", kBadKey) +
           L("usage", "FAIL", "the same API key problem as the balance line")},
      {"revoked", "delay;ms=0\n401\n401\n401\n", "crv_k", 1,
       L("connectivity", "OK") + kNotPinned + L("models", "FAIL", kBadKey) +
           L("balance", "FAIL", same_models) + L("usage", "FAIL", same_models)},
      {"suspended", "delay;ms=0\nerror;status=403;code=account_suspended\n", "crv_k", 1,
       L("connectivity", "OK") + kNotPinned +
           L("models", "FAIL",
             "the account of this API key is suspended; sign in to the website and contact "
             "support") +
           L("balance", "OK") + L("usage", "OK")},
      {"rate limit and other", "delay;ms=0\n429\nerror;status=402;code=no_credit\n500\n", "crv_k",
       1,
       L("connectivity", "OK") + kNotPinned +
           L("models", "FAIL", "wait for the rate limit to reset, then rerun corvane doctor") +
           L("balance", "FAIL",
             "check account access, network and rate limits; rerun corvane balance") +
           L("usage", "FAIL",
             "check account access, network and rate limits; rerun corvane usage")},
      {"unavailable", "delay;ms=0\n503\n", "crv_k", 1,
       L("connectivity", "OK") + kNotPinned +
           L("models", "FAIL", "the gateway is unavailable; retry corvane doctor later") +
           L("balance", "OK") + L("usage", "OK")},
      // The gateway answered the key fetch with an error: the other checks still run.
      {"key fetch error", "500\n", "crv_k", 1,
       L("connectivity", "FAIL", kNetwork) + L("key pin", "SKIP", kRestore) +
           L("models", "OK (configured API key accepted)") + L("balance", "OK") + L("usage", "OK")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The queue is cleared first so faults left over from an earlier case cannot reach this one.
    Dev("DELETE", "/_dev/faults");
    if (!c.Faults.empty()) {
      Dev("POST", "/_dev/faults", c.Faults);
    }
    std::map<std::string, std::string> env;
    // An empty Key sets no CORVANE_API_KEY at all, which gives the "no key" path rather than an
    // empty key.
    if (!c.Key.empty()) {
      env["CORVANE_API_KEY"] = c.Key;
    }
    RunResult r = Doctor(env, Base());
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out, head + c.Out);
    // Doctor never pins.
    EXPECT_FALSE(std::filesystem::exists(ConfigDir() + "/known_keys.json"));
  }
}

// A catalogue with an empty data list must fail the models line with exit 1, even when the key is
// accepted.
TEST_F(DoctorTest, EmptyCatalogueFails) {
  const std::string models = dir_ / "empty.json";
  std::ofstream(models) << R"({"object":"list","data":[]})";
  DevGateway gw({"--models", models});
  ASSERT_GT(gw.Port(), 0);
  RunResult r = Doctor({{"CORVANE_API_KEY", "crv_k"}}, {"--base-url", gw.BaseURL()});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Out.find(L("models", "FAIL", "no models available; retry corvane models later")),
            std::string::npos)
      << r.Out;
}

// Checks that cut the run short, and route lines that name no address.
TEST_F(DoctorTest, ShortRunsAndRoutes) {
  // no_address is the report tail when no usable address is found: key pin and models need the
  // config repaired, while balance and usage need the config and connectivity. cut is the tail
  // after connectivity fails: all four checks are skipped with kRestore.
  const std::string dead = std::to_string(corvane::testing::FreePort());
  const std::string address_fix =
      "run corvane init and choose the API URL, including /v1; normal web requires HTTPS";
  const std::string no_address = L("connectivity", "FAIL", address_fix) +
                                 L("key pin", "SKIP", "repair config first") +
                                 L("models", "SKIP", "repair config first") +
                                 L("balance", "SKIP", "repair config and connectivity first") +
                                 L("usage", "SKIP", "repair config and connectivity first");
  const std::string cut = L("key pin", "SKIP", kRestore) + L("models", "SKIP", kRestore) +
                          L("balance", "SKIP", kRestore) + L("usage", "SKIP", kRestore);
  struct Case {
    std::string Name;
    std::vector<std::string> Pre;
    std::map<std::string, std::string> Env;
    config::Settings Saved;  // saved when BaseURL is set
    std::string Out;         // the whole of stdout, or its start when out_is_prefix
    bool OutIsPrefix = false;
  };
  // These saved settings route through Tor to a SOCKS port where nothing answers. They are written
  // to disk only in the case that uses them.
  config::Settings dead_tor;
  dead_tor.BaseURL = gw_.BaseURL();
  dead_tor.Tor = true;
  dead_tor.SOCKS = "127.0.0.1:" + dead;
  dead_tor.KeyStore = config::KeyStoreKind::kEnv;
  const Case cases[] = {
      {"cleartext",
       {"--base-url", "http://gw.example/v1"},
       {},
       {},
       L("config", "environment only") + kTorOff + no_address},
      {"nobody listens",
       {"--base-url", "http://127.0.0.1:" + dead + "/v1"},
       {},
       {},
       L("config", "environment only") + kTorOff + L("connectivity", "FAIL", kNetwork) + cut},
      {"saved Tor route down",
       {},
       {{"CORVANE_API_KEY", "crv_k"}},
       dead_tor,
       L("config", "OK") +
           L("Tor", "FAIL",
             "start Tor on the configured local SOCKS port; rerun corvane init --tor yes") +
           L("connectivity", "FAIL",
             "the Tor SOCKS port could not be reached (connection refused); start Tor on that "
             "port, or run corvane init --tor yes --socks 127.0.0.1:PORT; the API address was "
             "not tried") +
           cut},
      {"environment proxy down",
       {"--base-url", "https://gw.example/v1"},
       {{"HTTPS_PROXY", "http://127.0.0.1:" + dead}, {"NO_PROXY", "other.example"}},
       {},
       L("config", "environment only") +
           L("Tor",
             "not set in corvane; requests use the proxy set in HTTPS_PROXY (unless NO_PROXY "
             "exempts the API host)") +
           L("connectivity", "FAIL",
             "the proxy set in HTTPS_PROXY could not be reached (connection refused); start that "
             "proxy (for Tor: socks5h://127.0.0.1:9050), or correct or unset HTTPS_PROXY; the "
             "API address was not tried") +
           cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The config directory is emptied per case, so settings saved by one case cannot affect the
    // next.
    std::filesystem::remove_all(ConfigDir());
    if (!c.Saved.BaseURL.empty()) {
      config::Settings s = c.Saved;
      // Save's Error is false on success, so ASSERT_FALSE stops the case when the settings could
      // not be written.
      ASSERT_FALSE(config::Save(ConfigDir(), s));
    }
    RunResult r = Doctor(c.Env, c.Pre);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out, c.Out);
    // No address, port or key in the report.
    EXPECT_EQ(r.Out.find(dead), std::string::npos);
    EXPECT_EQ(r.Out.find("gw.example"), std::string::npos);
  }
}

TEST_F(DoctorTest, OnionWithoutTor) {
  // The expected Tor FAIL line only holds when nothing listens on the usual Tor ports, so the test
  // is skipped otherwise.
  if (!netx::Detect(Context::Background()).empty()) {
    GTEST_SKIP() << "a SOCKS proxy listens on 9050 or 9150 here";
  }
  RunResult r = Doctor({}, {"--base-url", "http://abcdef.onion/v1"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(r.Out.starts_with(
      L("config", "environment only") +
      L("Tor", "FAIL",
        "start Tor on port 9050, set HTTPS_PROXY=socks5h://127.0.0.1:PORT for another port (Tor "
        "Browser: 9150), or run corvane init --tor yes") +
      "connectivity: FAIL \u2014 Fix: the Tor SOCKS port could not be reached"))
      << r.Out;
  // The onion name must not appear anywhere in the report.
  EXPECT_EQ(r.Out.find("abcdef"), std::string::npos);
}

// Saving valid settings and then widening the directory to 0755 is enough to fail the config
// check. In this report connectivity is listed before Tor, unlike the order in the other reports.
TEST_F(DoctorTest, UnsafeSettingsSkipEverything) {
  config::Settings s = Expected(config::KeyStoreKind::kEnv);
  ASSERT_FALSE(config::Save(ConfigDir(), s));
  corvane::testing::SetMode(ConfigDir(), 0755);
  RunResult r = Doctor({{"CORVANE_API_KEY", "crv_k"}});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out, L("config", "FAIL",
                     "set the config directory to 0700 and its files to 0600; remove symlinks; run "
                     "corvane init") +
                       L("connectivity", "SKIP", "repair config first") +
                       L("Tor", "SKIP", "repair config first") +
                       L("key pin", "SKIP", "repair config first") +
                       L("models", "SKIP", "repair config first") +
                       L("balance", "SKIP", "repair config and connectivity first") +
                       L("usage", "SKIP", "repair config and connectivity first"));
}

TEST_F(DoctorTest, AConfigWhoseTextIsWrongIsNamedAsSuch) {
  struct Case {
    std::string Content;
    std::string Problem;
  };
  // The content is written as a private, readable file, so only the text can cause each failure.
  // The cases are a file one byte over 16 MiB, 10000 nested brackets, a truncated object, an empty
  // file, and JSON whose version is 2.
  const Case cases[] = {
      // Private and readable, so the modes are not the problem in any of these.
      {std::string((16 << 20) + 1, ' '), "is too large (over 16 MiB)"},
      {std::string(10000, '[') + std::string(10000, ']'), "is nested too deeply"},
      {"{\"version\": 1,", "is not JSON"},
      {"", "is not JSON"},
      {R"({"version":2,"base_url":"https://gw.example/v1","key_store":"env"})",
       "does not hold valid settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Problem);
    // The directory is made with mode 0700 on the first case and reused after that. Each case
    // overwrites config.json.
    corvane::testing::MakeDirectory(ConfigDir(), 0700);  // or it is there already
    dir_.WriteFile("cfg/config.json", c.Content, 0600);
    RunResult r = Doctor({{"CORVANE_API_KEY", "crv_k"}});
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(r.Out.starts_with(
        L("config", "FAIL",
          "config.json " + c.Problem + "; run corvane init to write new settings") +
        L("connectivity", "SKIP", "repair config first")))
        << r.Out;
    // Every other command says the same, with the file's place.
    RunResult models = Corvane({"--base-url", gw_.BaseURL(), "models"});
    EXPECT_EQ(models.Status, 1);
    EXPECT_EQ(models.Err, "corvane: " + ConfigDir() + "/config.json " + c.Problem +
                              "; run corvane init to write new settings\n");
  }
}

// The three parts are an empty pipe, which fails to read a key, a stdin that claims to be a
// terminal, which is refused, and a good piped key, which is used.
TEST_F(DoctorTest, PipedKeyProblemsAreReportedNotChecked) {
  // An empty pipe: the key could not be read.
  RunResult r = Corvane({"--key-stdin", "--base-url", gw_.BaseURL(), "doctor"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(r.Err.starts_with("corvane: could not read API key from stdin")) << r.Err;

  // A terminal on stdin.
  AppFixture f;
  f.Env["CORVANE_CONFIG_DIR"] = ConfigDir();
  // IsTerminal is forced to true, so --key-stdin is refused before anything reads stdin.
  f.App.IsTerminal = [] { return true; };
  EXPECT_EQ(f.App.Run(Context::Background(), std::vector<std::string>{"--key-stdin", "doctor"}), 1);
  EXPECT_EQ(f.Out.str(), "");
  EXPECT_TRUE(f.Err.str().starts_with("corvane: --key-stdin needs a pipe")) << f.Err.str();

  // A piped key that works is used like any other.
  r = Corvane({"--key-stdin", "--base-url", gw_.BaseURL(), "doctor"}, "crv_piped\n");
  // On failure, the report on stdout is printed, since doctor writes nothing to stderr.
  EXPECT_EQ(r.Status, 0) << r.Out;
}

TEST_F(DoctorTest, NoAddressAnywhere) {
  // This run has no --base-url, no saved settings and no built-in address. Doctor still prints a
  // full report with exit 1 and nothing on stderr.
  AppFixture f;  // no built-in default
  f.Env["CORVANE_CONFIG_DIR"] = ConfigDir();
  EXPECT_EQ(f.App.Run(Context::Background(), std::vector<std::string>{"doctor"}), 1);
  EXPECT_EQ(f.Err.str(), "");
  EXPECT_EQ(f.Out.str(),
            L("config", "environment only") + kTorOff +
                L("connectivity", "FAIL",
                  "run corvane init and choose the API URL, including /v1; normal web requires "
                  "HTTPS") +
                L("key pin", "SKIP", "repair config first") +
                L("models", "SKIP", "repair config first") +
                L("balance", "SKIP", "repair config and connectivity first") +
                L("usage", "SKIP", "repair config and connectivity first"));
}

// The saved settings route through the suite's tor. Its SOCKS port answers, so the Tor line is OK,
// but the offline tor cannot reach the gateway, so connectivity fails. The SOCKS address must not
// appear in the report.
TEST_F(InitOverTorTest, DoctorSeesTheSavedTorRoute) {
  config::Settings s = Expected(config::KeyStoreKind::kEnv);
  s.Tor = true;
  s.SOCKS = tor_->SOCKS();
  ASSERT_FALSE(config::Save(ConfigDir(), s));
  RunResult r = RunCorvane(ConfigDir(), {"doctor"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "");
  // Tor answers; the offline tor cannot reach the gateway.
  EXPECT_TRUE(r.Out.starts_with(L("config", "OK") + L("Tor", "OK (external SOCKS; pow: unknown)") +
                                "connectivity: FAIL \u2014 Fix: the Tor SOCKS port "))
      << r.Out;
  EXPECT_EQ(r.Out.find(tor_->SOCKS()), std::string::npos);
}

}  // namespace
}  // namespace corvane::cli
