#include "cli/init.h"

#include <fmt/format.h>

#include "cli/app.h"
#include "cli/failure.h"
#include "cli/run_context.h"
#include "client/base_url.h"
#include "client/config/private_files.h"
#include "client/gateway_queries.h"
#include "client/models.h"
#include "client/netx/socks.h"
#include "platform/text.h"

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

}  // namespace

// Guided set-up: address, Tor route, key, model test, pin, saved settings. Nothing is written
// before the gateway has listed its models and offered its key; then the pin, the key and
// the settings are written in this order.
int InitCommand(App& app, const Context& ctx, Globals& globals, std::span<const std::string> args) {
  auto& set = app.MakeFlagSet("init", globals);
  std::string tor;
  std::string socks;
  std::string key_store;
  set.StringVar(&tor, "tor", "", "yes or no (onion requires yes)");
  set.StringVar(&socks, "socks", "", "external Tor SOCKS address; auto-detect 9050/9150");
  set.StringVar(&key_store, "key-store", "keychain", "keychain, file (explicit opt-in), or env");
  auto [positionals, err] = Parse(set, args);
  if (err || !positionals.empty()) {
    return app.UsageError(err, "init takes no arguments");
  }
  if (key_store != "keychain" && key_store != "file" && key_store != "env") {
    return app.UsageError({}, "--key-store must be keychain, file, or env");
  }
  tor = text::ToLower(tor);
  if (!tor.empty() && tor != "yes" && tor != "no") {
    return app.UsageError({}, "--tor must be yes or no");
  }
  if (globals.key_stdin && app.Terminal()) {
    return app.UsageError({}, "pipe the key to --key-stdin or omit the flag for hidden input");
  }
  if (!socks.empty() && !netx::ValidSOCKS(socks)) {
    if (socks.find('@') != std::string::npos) {
      return app.UsageError({}, kSocksUserName);
    }
    return app.UsageError({},
                          "--socks must be a local HOST:PORT (127.0.0.1, ::1 or localhost), e.g. "
                          "--socks 127.0.0.1:9050");
  }

  // Questions and answers share stdin with a piped key: each answer is one line, read so
  // that nothing after it is consumed.
  auto ask = [&app](std::string_view prompt, std::string_view def) -> Result<std::string> {
    std::string line(prompt);
    if (!def.empty()) {
      line += " [" + std::string(def) + "]";
    }
    app.Write(app.std_err, line + ": ");
    if (app.std_in == nullptr) {
      return corvane::Fail(ErrInputEnded);
    }
    auto answer = ReadInput(*app.std_in);
    if (!answer) {
      return corvane::Fail(Error::Wrap(ErrInputEnded.Message(), answer.error()));
    }
    return answer->empty() ? std::string(def) : *answer;
  };

  // The API base URL.
  if (globals.base_url.empty()) {
    std::string def;
    if (auto checked = client::CheckBuildBaseURL(app.builtin_base_url); checked) {
      def = *checked;
    }
    auto answer = ask("API base URL (https web or http onion, including /v1)", def);
    if (!answer) {
      return app.Fail(answer.error());
    }
    globals.base_url = *answer;
    globals.base_source = BaseSource::kInitPrompt;
  }
  auto normal = client::NormalizeBaseURL(globals.base_url, app.builtin_base_url);
  if (!normal) {
    return app.Fail(BaseURLRefusal(normal.error(), globals.base_source, app.builtin_base_url));
  }
  if (client::CleartextURL(*normal)) {
    return app.Fail(CleartextError(*normal, globals.base_source));
  }
  // No address at all: say so before asking anything more.
  if (client::HasPlaceholderHost(*normal)) {
    return app.Fail(ErrNoAddress);
  }

  // The Tor route. Init never starts Tor and never falls back to a direct connection.
  if (tor.empty()) {
    std::string known = socks.empty() ? netx::Detect(ctx) : socks;
    if (!known.empty()) {
      app.Write(app.std_err,
                fmt::format("Local SOCKS detected on {} (external Tor; pow: unknown).\n", known));
    } else {
      app.Write(app.std_err, "No local SOCKS detected on 9050 or 9150.\n");
    }
    auto answer = ask("Use Tor? yes/no", "yes");
    if (!answer) {
      return app.Fail(answer.error());
    }
    tor = text::ToLower(*answer);
    if (tor != "yes" && tor != "no") {
      return app.UsageError({}, "--tor must be yes or no");
    }
  }
  if (OnionHost(*normal) && tor != "yes") {
    return app.UsageError({}, "onion addresses require Tor; rerun with --tor yes");
  }
  const bool use_tor = tor == "yes";
  if (use_tor) {
    if (socks.empty()) {
      socks = netx::Detect(ctx);
    }
    if (socks.empty() || !netx::Probe(ctx, socks)) {
      return app.Fail(ErrNoTor);
    }
    app.Write(app.std_err, "corvane: using external Tor SOCKS; pow: unknown\n");
  } else {
    socks.clear();
  }
  // The failure reporter describes the route this run takes.
  app.settings.Tor = use_tor;
  app.settings.SOCKS = socks;

  // The API key.
  std::string key;
  if (globals.key_stdin) {
    auto line = app.std_in == nullptr ? Result<std::string>(corvane::Fail(io::ErrEOF))
                                      : ReadInput(*app.std_in);
    if (!line) {
      return app.Fail(Error::Wrap(ErrHiddenKey.Message(), line.error()));
    }
    key = std::move(*line);
    app.key_source = KeySource::kPipe;
  } else if (!globals.api_key.empty()) {
    key = globals.api_key;
    app.key_source = KeySource::kEnvironment;
  } else {
    if (!app.read_secret) {
      return app.Fail(ErrHiddenKey);
    }
    app.Write(app.std_err, "API key (hidden): ");
    auto secret = app.read_secret(ctx);
    app.Write(app.std_err, "\n");
    if (!secret) {
      return app.Fail(Error::Wrap(ErrHiddenKey.Message(), secret.error()));
    }
    key = std::move(*secret);
    app.key_source = KeySource::kEntered;
  }
  if (!KeyFormatOK(key)) {
    return app.UsageError({}, "invalid API key format; use the key from the API keys page");
  }

  // Test the key and pin the gateway's sealing key.
  auto dir = app.Dir();
  if (!dir) {
    return app.Fail(dir.error());
  }
  app.config_dir = *dir;
  auto env = app.EnvLookup();
  auto api = client::New(*normal, key, app.config_dir, app.http, socks, env, app.builtin_base_url);
  if (!api) {
    return app.Fail(BaseURLRefusal(api.error(), globals.base_source, app.builtin_base_url));
  }
  app.base = (*api)->BaseURL();
  app.base_source = globals.base_source;
  if ((*api)->IsPlaceholder()) {
    return app.Fail(ErrNoAddress);
  }

  auto [req_ctx, release] = app.WithLimit(ctx, Clock::duration::zero());
  ScopeGuard guard(release);
  auto catalogue = client::Models(**api, req_ctx);
  if (!catalogue) {
    return app.Fail(catalogue.error());
  }
  auto sealer = (*api)->FetchKey(req_ctx);
  if (!sealer) {
    return app.Fail(sealer.error());
  }
  const envelope::KeyInfo info = sealer->Info();
  if (auto pinned = (*api)->Pins().Check(app.base, false, info); !pinned) {
    return app.Fail(pinned.error());
  }

  // What to save: these replace any earlier settings whole.
  config::Settings saved;
  saved.BaseURL = app.base;
  saved.Tor = use_tor;
  saved.SOCKS = socks;
  saved.KeyStore = key_store;
  for (const auto& m : catalogue->value) {
    if (m.Sealed.value_or(false)) {
      saved.Model = m.ID;
      break;
    }
  }

  if (key_store == "keychain") {
    auto [kctx, kdone] = WithTimeout(req_ctx, kKeychainLimit);
    ScopeGuard kguard(kdone);
    config::Keychain& store = app.KeyStore();
    if (Error stored = store.Store(kctx, app.base, key)) {
      return app.Fail(stored);
    }
    auto back = store.Load(kctx, app.base);
    if (!back) {
      return app.Fail(back.error());
    }
    if (*back != key) {
      return app.Fail(ErrKeychainMismatch);
    }
  } else if (key_store == "file") {
    app.Write(app.std_err,
              "corvane: warning: API key file store selected (0600, unencrypted on disk)\n");
    if (Error written = config::Write(app.config_dir, "api_key", key)) {
      return app.Fail(written);
    }
  } else {
    app.Write(app.std_err, "Keep CORVANE_API_KEY set for future commands; the key is not saved.\n");
  }

  if (Error stored = config::Save(app.config_dir, saved)) {
    return app.Fail(stored);
  }

  app.Write(app.std_out,
            fmt::format("Connection OK; {} models available.\n"
                        "Sealing key pinned (trust on first use).\n"
                        "Fingerprint: {}\n"
                        "Config saved (directory 0700, files 0600).\n"
                        "Compare the fingerprint using another trusted path: corvane key\n"
                        "Next: corvane doctor; corvane chat; corvane proxy\n",
                        catalogue->value.size(), Fingerprint(info)));
  return 0;
}

}  // namespace corvane::cli
