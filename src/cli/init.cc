#include "cli/init.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "cli/app.h"
#include "cli/failure.h"
#include "cli/run_context.h"
#include "client/base_url.h"
#include "client/config/key_store.h"
#include "client/gateway_queries.h"
#include "client/models.h"
#include "client/netx/socks.h"
#include "platform/text.h"
#include "security/envelope/key_info.h"

namespace corvane::cli {
namespace {

// The saved Tor route brings its own per-run credentials; a user name belongs in a proxy
// variable of the user's own, so the refusal says how to do that instead.
constexpr const char* kSocksUserName =
    "--socks takes a local HOST:PORT without a user name, e.g. --socks 127.0.0.1:9050.\n"
    "corvane: the saved Tor route already isolates circuits with fresh random SOCKS credentials "
    "per run.\n"
    "corvane: for your own SOCKS user name (https API addresses only; an .onion address always "
    "uses the saved route),\n"
    "corvane: run init --tor no and set HTTPS_PROXY=socks5h://user:x@127.0.0.1:9050 for each "
    "command";

// Every API key the service issues starts with this.
constexpr std::string_view kAPIKeyPrefix = "crv_";

// The store's own calls are bounded by the context; both calls share this one limit.
constexpr auto kKeychainLimit = std::chrono::seconds(10);

const Error ErrInputEnded = Error::New("setup input ended; rerun corvane init");
const Error ErrNoTor = Error::New(
    "Tor SOCKS unavailable; start Tor on 9050 or 9150, or pass --socks 127.0.0.1:PORT; no "
    "direct fallback");
const Error ErrHiddenKey =
    Error::New("could not read hidden API key; rerun init or use --key-stdin");
const Error ErrKeychainMismatch = Error::New("OS keychain did not save the key; run init again");

// A key must look like one before it is sent anywhere: the prefix, and nothing that could
// split a header or reach a terminal as a control sequence.
bool KeyFormatOK(std::string_view key) {
  if (!key.starts_with(kAPIKeyPrefix)) {
    return false;
  }
  return key.find_first_of(std::string_view("\r\n\x1b\0\t ", 6)) == std::string_view::npos;
}

// One guided set-up: the steps of kSteps in order. A step returns the exit status when the
// set-up ends with it, or nothing to go on; what it decides for later steps stays here.
// Nothing is written before the gateway has listed its models and offered its key; then the
// pin, the key and the settings are written in this order.
class Setup {
 public:
  struct Options {
    std::optional<bool> Tor;  // nothing: ask
    std::string SOCKS;
    config::KeyStoreKind KeyStore = config::KeyStoreKind::kKeychain;
  };

  Setup(App& app, const Context& ctx, Globals& globals, Options options)
      : app_(app), ctx_(ctx), globals_(globals), options_(std::move(options)) {
    run_.KeySource = globals.KeySource;
    run_.ShortLimit = app.ShortLimit;
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup() {
    if (release_) release_();
  }

  int Run();

 private:
  using Step = std::optional<int> (Setup::*)();
  static const Step kSteps[];

  std::optional<int> Address();
  std::optional<int> Route();
  std::optional<int> Key();
  std::optional<int> Connect();
  std::optional<int> StoreKey();
  std::optional<int> SaveSettings();
  std::optional<int> Report();

  // Asks on stderr and reads one answer line; an empty answer takes def.
  Result<std::string> Ask(std::string_view prompt, std::string_view def);

  App& app_;
  const Context& ctx_;
  Globals& globals_;
  Options options_;
  // What the set-up has decided, in the run context's terms, for its failure reports: init
  // decides address, route and key in its own order instead of resolving them from the saved
  // settings.
  RunContext run_;
  std::string normal_;  // the normalised address
  bool use_tor_ = false;
  std::string key_;  // the API key to test and save
  std::shared_ptr<const client::Client> client_;
  Context req_ctx_ = Context::Background();  // one time limit for the gateway and the store
  CancelFunc release_;
  std::size_t model_count_ = 0;
  std::string sealed_model_;  // the first model that takes sealed requests
  envelope::KeyInfo key_info_;
};

const Setup::Step Setup::kSteps[] = {
    &Setup::Address,  &Setup::Route,        &Setup::Key,    &Setup::Connect,
    &Setup::StoreKey, &Setup::SaveSettings, &Setup::Report,
};

int Setup::Run() {
  for (Step step : kSteps) {
    if (std::optional<int> end = (this->*step)()) {
      return *end;
    }
  }
  return 0;
}

// Questions and answers share stdin with a piped key: each answer is one line, read so that
// nothing after it is consumed.
Result<std::string> Setup::Ask(std::string_view prompt, std::string_view def) {
  std::string line(prompt);
  if (!def.empty()) {
    line += " [" + std::string(def) + "]";
  }
  app_.Write(app_.StdErr, line + ": ");
  if (app_.StdIn == nullptr) {
    return corvane::Fail(ErrInputEnded);
  }
  auto answer = ReadInput(*app_.StdIn);
  if (!answer) {
    return corvane::Fail(Error::Wrap(ErrInputEnded.Message(), answer.error()));
  }
  return answer->empty() ? std::string(def) : *answer;
}

// The API base URL.
std::optional<int> Setup::Address() {
  if (globals_.BaseURL.empty()) {
    std::string def;
    if (auto checked = client::CheckBuildBaseURL(app_.BuiltinBaseURL); checked) {
      def = *checked;
    }
    auto answer = Ask("API base URL (https web or http onion, including /v1)", def);
    if (!answer) {
      return ReportFailure(app_, run_, answer.error());
    }
    globals_.BaseURL = *answer;
    globals_.BaseSource = BaseSource::kInitPrompt;
  }
  auto normal = client::NormalizeBaseURL(globals_.BaseURL, app_.BuiltinBaseURL);
  if (!normal) {
    return ReportFailure(app_, run_,
                         BaseURLRefusal(normal.error(), globals_.BaseSource, app_.BuiltinBaseURL));
  }
  if (client::CleartextURL(*normal)) {
    return ReportFailure(app_, run_, CleartextError(*normal, globals_.BaseSource));
  }
  // No address at all: say so before asking anything more.
  if (client::HasPlaceholderHost(*normal)) {
    return ReportFailure(app_, run_, ErrNoAddress);
  }
  normal_ = std::move(*normal);
  return std::nullopt;
}

// The Tor route. Init never starts Tor and never falls back to a direct connection.
std::optional<int> Setup::Route() {
  std::optional<bool>& tor = options_.Tor;
  std::string& socks = options_.SOCKS;
  if (!tor) {
    std::string known = socks.empty() ? netx::Detect(ctx_) : socks;
    if (!known.empty()) {
      app_.Write(app_.StdErr,
                 fmt::format("Local SOCKS detected on {} (external Tor; pow: unknown).\n", known));
    } else {
      app_.Write(app_.StdErr, "No local SOCKS detected on 9050 or 9150.\n");
    }
    auto answer = Ask("Use Tor? yes/no", "yes");
    if (!answer) {
      return ReportFailure(app_, run_, answer.error());
    }
    const std::optional<int> chosen = ReadChoice(kTorChoices, *answer);
    if (!chosen) {
      return app_.UsageError({}, ChoiceError("tor", kTorChoices));
    }
    tor = *chosen != 0;
  }
  if (OnionHost(normal_) && !*tor) {
    return app_.UsageError({}, "onion addresses require Tor; rerun with --tor yes");
  }
  use_tor_ = *tor;
  if (use_tor_) {
    if (socks.empty()) {
      socks = netx::Detect(ctx_);
    }
    if (socks.empty() || !netx::Probe(ctx_, socks)) {
      return ReportFailure(app_, run_, ErrNoTor);
    }
    app_.Write(app_.StdErr, "corvane: using external Tor SOCKS; pow: unknown\n");
  } else {
    socks.clear();
  }
  // The failure reporter describes the route this run takes.
  run_.Settings.Tor = use_tor_;
  run_.Settings.SOCKS = socks;
  return std::nullopt;
}

// The API key: piped, from the environment, or typed with hidden input.
std::optional<int> Setup::Key() {
  if (globals_.KeyStdin) {
    auto line = app_.StdIn == nullptr ? Result<std::string>(corvane::Fail(io::ErrEOF))
                                      : ReadInput(*app_.StdIn);
    if (!line) {
      return ReportFailure(app_, run_, Error::Wrap(ErrHiddenKey.Message(), line.error()));
    }
    key_ = std::move(*line);
    run_.KeySource = KeySource::kPipe;
  } else if (!globals_.APIKey.empty()) {
    key_ = globals_.APIKey;
    run_.KeySource = KeySource::kEnvironment;
  } else {
    if (!app_.ReadSecret) {
      return ReportFailure(app_, run_, ErrHiddenKey);
    }
    app_.Write(app_.StdErr, "API key (hidden): ");
    auto secret = app_.ReadSecret(ctx_);
    app_.Write(app_.StdErr, "\n");
    if (!secret) {
      return ReportFailure(app_, run_, Error::Wrap(ErrHiddenKey.Message(), secret.error()));
    }
    key_ = std::move(*secret);
    run_.KeySource = KeySource::kEntered;
  }
  if (!KeyFormatOK(key_)) {
    return app_.UsageError({}, "invalid API key format; use the key from the API keys page");
  }
  return std::nullopt;
}

// Tests the key on the model list and pins the gateway's sealing key.
std::optional<int> Setup::Connect() {
  auto dir = app_.ConfigDir();
  if (!dir) {
    return ReportFailure(app_, run_, dir.error());
  }
  run_.ConfigDir = *dir;
  if (Error built = BuildClient(app_, {normal_, globals_.BaseSource, key_, run_.SavedSOCKS()}, run_)) {
    return ReportFailure(app_, run_, built);
  }
  client_ = run_.Client;
  // The key and model checks below are this run's first requests.
  PrintProxyWarning(app_, run_);

  std::tie(req_ctx_, release_) = run_.WithLimit(ctx_, Clock::duration::zero());
  auto catalogue = client::Models(*client_, req_ctx_);
  if (!catalogue) {
    return ReportFailure(app_, run_, catalogue.error());
  }
  model_count_ = catalogue->value.size();
  for (const auto& m : catalogue->value) {
    if (m.Sealed.value_or(false)) {
      sealed_model_ = m.ID;
      break;
    }
  }
  auto sealer = client_->FetchKey(req_ctx_);
  if (!sealer) {
    return ReportFailure(app_, run_, sealer.error());
  }
  key_info_ = sealer->Info();
  if (auto pinned = client_->Pins().Check(run_.Base, false, key_info_); !pinned) {
    return ReportFailure(app_, run_, pinned.error());
  }
  return std::nullopt;
}

// Saves the key where the user chose, and reads it back where the store asks for that.
std::optional<int> Setup::StoreKey() {
  const config::KeyStoreKindInfo& kind = config::InfoOf(options_.KeyStore);
  if (!kind.Warning.empty()) {
    app_.Write(app_.StdErr, "corvane: warning: " + std::string(kind.Warning) + "\n");
  }
  if (!kind.KeepsKey) {
    app_.Write(app_.StdErr,
               "Keep CORVANE_API_KEY set for future commands; the key is not saved.\n");
    return std::nullopt;
  }
  auto [kctx, kdone] = WithTimeout(req_ctx_, kKeychainLimit);
  ScopeGuard kguard(kdone);
  const std::shared_ptr<config::Keychain> store = app_.KeyStore(options_.KeyStore, run_.ConfigDir);
  if (Error stored = store->Store(kctx, run_.Base, key_)) {
    return ReportFailure(app_, run_, stored);
  }
  if (kind.ReadBack) {
    auto back = store->Load(kctx, run_.Base);
    if (!back) {
      return ReportFailure(app_, run_, back.error());
    }
    if (*back != key_) {
      return ReportFailure(app_, run_, ErrKeychainMismatch);
    }
  }
  return std::nullopt;
}

// The new settings replace any earlier ones whole.
std::optional<int> Setup::SaveSettings() {
  config::Settings saved;
  saved.BaseURL = run_.Base;
  saved.Tor = use_tor_;
  saved.SOCKS = options_.SOCKS;
  saved.KeyStore = options_.KeyStore;
  saved.Model = sealed_model_;
  if (Error stored = config::Save(run_.ConfigDir, saved)) {
    return ReportFailure(app_, run_, stored);
  }
  return std::nullopt;
}

std::optional<int> Setup::Report() {
  app_.Write(app_.StdOut,
             fmt::format("Connection OK; {} models available.\n"
                         "Sealing key pinned (trust on first use).\n"
                         "Fingerprint: {}\n"
                         "Config saved (directory 0700, files 0600).\n"
                         "Compare the fingerprint using another trusted path: corvane key\n"
                         "Next: corvane doctor; corvane chat; corvane proxy\n",
                         model_count_, envelope::ShownFingerprint(key_info_)));
  return std::nullopt;
}

std::vector<Choice> KeyStoreWords() {
  std::vector<Choice> out;
  for (const config::KeyStoreKindInfo& info : config::KeyStoreKinds()) {
    out.push_back({info.Name, static_cast<int>(info.Kind)});
  }
  return out;
}

std::vector<Choice> TorWords() { return {{"yes", 1}, {"no", 0}}; }

}  // namespace

// Store names are compared exactly, as config.json holds them.
const ChoiceSet kKeyStoreChoices{&KeyStoreWords};
const ChoiceSet kTorChoices{&TorWords, /*FoldCase=*/true};

std::optional<int> CheckInit(const Invocation& call) {
  App& app = call.App;
  if (call.Globals.KeyStdin && app.Terminal()) {
    return app.UsageError({}, "pipe the key to --key-stdin or omit the flag for hidden input");
  }
  const std::string& socks = call.Flags.Text("socks");
  if (!socks.empty() && !netx::ValidSOCKS(socks)) {
    if (socks.find('@') != std::string::npos) {
      return app.UsageError({}, kSocksUserName);
    }
    return app.UsageError({},
                          "--socks must be a local HOST:PORT (127.0.0.1, ::1 or localhost), e.g. "
                          "--socks 127.0.0.1:9050");
  }
  return std::nullopt;
}

// Guided set-up: address, Tor route, key, model test, pin, saved settings. Dispatch and
// CheckInit have checked the flags before anything is asked.
int InitCommand(Invocation& call, const Context& ctx) {
  return Setup(call.App, ctx, call.Globals,
               {call.Flags.Chosen<bool>("tor"), call.Flags.Text("socks"),
                call.Flags.Chosen<config::KeyStoreKind>("key-store").value()})
      .Run();
}

}  // namespace corvane::cli
