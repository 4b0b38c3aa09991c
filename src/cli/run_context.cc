#include "cli/run_context.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "cli/app.h"
#include "cli/command_table.h"
#include "cli/usage_err.h"
#include "client/base_url.h"
#include "client/config/config_dir.h"
#include "client/config/private_files.h"
#include "client/config/settings.h"
#include "client/env_proxy.h"
#include "client/netx/socks.h"
#include "platform/text.h"

namespace corvane::cli {
namespace {

constexpr std::string_view kPlaceholderExample = "https://<api host>/v1";
constexpr auto kKeychainLimit = std::chrono::seconds(10);

const Error ErrInputTooLong = Error::New("input is too long");

}  // namespace

const Error ErrSettingsFile = Error::New("the settings could not be loaded");

const Error ErrNoAddress =
    Error::New("no API address is set (" + std::string(client::kPlaceholderBaseURL) +
               " is only a placeholder)");

std::string_view ConfigTextProblem(const Error& err) {
  if (Is(err, config::ErrFileTooLarge)) {
    return "is too large (over 16 MiB)";
  }
  if (Is(err, config::ErrConfigTooDeep)) {
    return "is nested too deeply";
  }
  if (Is(err, config::ErrConfigNotJSON)) {
    return "is not JSON";
  }
  if (Is(err, config::ErrInvalidConfig) || Is(err, config::ErrUnknownKeyStore)) {
    return "does not hold valid settings";
  }
  return {};
}

std::string SourceFix(BaseSource source, std::string_view url, bool is_default) {
  if (source == BaseSource::kEnvironment) {
    return is_default ? fmt::format(
                            "the address comes from CORVANE_BASE_URL: set it to the "
                            "built-in default {0}, or unset it (or pass --base-url {0})",
                            url)
                      : fmt::format(
                            "the address comes from CORVANE_BASE_URL: set "
                            "CORVANE_BASE_URL={0} (or pass --base-url {0})",
                            url);
  }
  if (source == BaseSource::kSaved) {
    return is_default ? fmt::format(
                            "the address comes from your saved settings: run corvane init "
                            "--base-url {0} to save the built-in default (or pass --base-url {0} "
                            "for one command)",
                            url)
                      : fmt::format(
                            "the address comes from your saved settings: run corvane init "
                            "--base-url {0} (or pass --base-url {0} for one command)",
                            url);
  }
  if (source == BaseSource::kInitPrompt) {
    return is_default
               ? fmt::format(
                     "enter the built-in default {0} when corvane init asks (or "
                     "pass --base-url {0})",
                     url)
               : fmt::format("enter {0} when corvane init asks (or pass --base-url {0})", url);
  }
  return is_default ? fmt::format("use the built-in default: --base-url {}", url)
                    : fmt::format("use --base-url {}", url);
}

Error CleartextError(std::string_view url, BaseSource source) {
  return NewUsageErr(fmt::format(
      "refusing plain http to {}: the API key and prompts would travel unencrypted; nothing was "
      "sent.\ncorvane: {} (plain http is only for .onion addresses over Tor and for loopback)",
      url, SourceFix(source, client::HTTPSAlternative(url), false)));
}

Error BaseURLRefusal(const Error& err, BaseSource source, std::string_view builtin) {
  const auto* refused = As<client::BaseURLError>(err);
  if (refused == nullptr) {
    return err;
  }
  if (!refused->Suggest.empty() && client::CleartextURL(refused->Suggest)) {
    return CleartextError(refused->Suggest, source);
  }
  std::string offer;
  bool is_default = false;
  if (!refused->Suggest.empty()) {
    offer = refused->Suggest;
  } else if (auto def = client::CheckBuildBaseURL(builtin); def && !def->empty()) {
    offer = *def;
    is_default = true;
  } else {
    offer = kPlaceholderExample;
  }
  const std::string first = refused->Suggest.empty()
                                ? "the API URL is not usable (" + refused->Reason + ")"
                                : refused->Reason;
  return NewUsageErr(first +
                     "; nothing was sent.\ncorvane: " + SourceFix(source, offer, is_default));
}

Result<std::string> ReadInput(io::Reader& in) {
  std::string line;
  char byte = 0;
  for (;;) {
    if (line.size() > kMaxInputLine) {
      return corvane::Fail(ErrInputTooLong);
    }
    // One byte at a time: whatever follows the newline stays for the next reader.
    auto [n, err] = in.Read(std::span<char>(&byte, 1));
    if (n == 1) {
      if (byte == '\n') {
        return std::string(text::TrimSpace(line));
      }
      line.push_back(byte);
    }
    if (err) {
      if (Is(err, io::ErrEOF)) {
        if (line.empty()) {
          return corvane::Fail(io::ErrEOF);
        }
        return std::string(text::TrimSpace(line));
      }
      return corvane::Fail(err);
    }
  }
}

Result<std::string> App::Dir() const {
  std::string dir = Env("CORVANE_CONFIG_DIR");
  if (!dir.empty()) {
    return dir;
  }
  return config::DefaultConfigDir(EnvLookup());
}

Error App::LoadSettings(const Context& ctx, Globals& globals) {
  const std::size_t seen = run.settings_warnings.size();
  Error err = LoadSettingsQuietly(ctx, globals);
  for (std::size_t i = seen; i < run.settings_warnings.size(); ++i) {
    Write(std_err, "corvane: warning: " + run.settings_warnings[i] + "\n");
  }
  return err;
}

Error App::LoadSettingsQuietly(const Context& ctx, Globals& globals) {
  if (run.settings_loaded) {
    return {};
  }
  auto dir = Dir();
  if (!dir) {
    return dir.error();
  }
  run.config_dir = *dir;

  auto loaded = config::Load(run.config_dir);
  if (!loaded) {
    // init writes the settings without reading the old file, so it mends every one of these.
    if (std::string_view problem = ConfigTextProblem(loaded.error()); !problem.empty()) {
      return Error::Join(
          fmt::format("{} {}; run corvane init to write new settings",
                      (std::filesystem::path(run.config_dir) / config::kConfigFile).string(),
                      problem),
          {ErrSettingsFile, loaded.error()});
    }
    return Error::Join("config is invalid or permissions are unsafe; run corvane doctor",
                       {ErrSettingsFile, loaded.error()});
  }
  run.settings = loaded->value_or(config::Settings{});

  if (globals.base_url.empty()) {
    globals.base_url = run.settings.BaseURL;
    globals.base_source = run.settings.BaseURL.empty() ? BaseSource::kNone : BaseSource::kSaved;
  }

  if (globals.key_stdin) {
    if (Terminal()) {
      return Error::New("--key-stdin needs a pipe; use corvane init for hidden terminal input");
    }
    if (std_in == nullptr) {
      return Error::New("could not read API key from stdin");
    }
    auto line = ReadInput(*std_in);
    if (!line) {
      return Error::Wrap("could not read API key from stdin", line.error());
    }
    globals.api_key = std::move(*line);
    globals.key_stdin = false;  // the pipe is read once
    run.key_source = KeySource::kPipe;
  }

  if (run.settings.Tor && !netx::ValidSOCKS(run.settings.SOCKS)) {
    return Error::New("invalid Tor SOCKS setting; run corvane init");
  }

  if (run.settings.KeyStore == "file") {
    run.settings_warnings.emplace_back("API key file store selected (0600, unencrypted on disk)");
  }

  if (globals.api_key.empty() &&
      (run.settings.KeyStore == "file" || run.settings.KeyStore == "keychain")) {
    auto normal = client::NormalizeBaseURL(globals.base_url, builtin_base_url);
    if (!normal) {
      // The refusal is reported when the client is built.
      run.settings_loaded = true;
      return {};
    }
    // A saved key is never sent to an address other than the one it was saved for.
    if (*normal != run.settings.BaseURL) {
      return Error::New(
          "saved key belongs to another base URL; run corvane init or supply CORVANE_API_KEY "
          "explicitly");
    }
    Result<std::string> key;
    if (run.settings.KeyStore == "file") {
      key = config::Read(run.config_dir, "api_key");
      if (key) {
        key = std::string(text::TrimSpace(*key));
      }
    } else {
      auto [kctx, release] = WithTimeout(ctx, kKeychainLimit);
      ScopeGuard guard(release);
      key = KeyStore().Load(kctx, run.settings.BaseURL);
    }
    if (!key) {
      return Error::Wrap(
          "saved API key unavailable; check private file permissions or unlock the keychain, "
          "then run corvane init",
          key.error());
    }
    globals.api_key = std::move(*key);
    run.key_source = KeySource::kSaved;
  }
  run.settings_loaded = true;
  return {};
}

Result<std::shared_ptr<const client::Client>> App::Client(Globals& globals) {
  // Not bound to interrupts: the keychain read has its own 10-second bound.
  if (Error err = LoadSettings(Context::Background(), globals)) {
    return corvane::Fail(err);
  }
  auto env = EnvLookup();
  auto c = client::New(globals.base_url, globals.api_key, run.config_dir, http, run.SavedSOCKS(),
                       env, builtin_base_url);
  if (!c) {
    return corvane::Fail(BaseURLRefusal(c.error(), globals.base_source, builtin_base_url));
  }
  run.base = (*c)->BaseURL();
  run.base_source = globals.base_source;
  if ((*c)->IsPlaceholder()) {
    return corvane::Fail(ErrNoAddress);
  }
  if ((*c)->CleartextTransport()) {
    return corvane::Fail(CleartextError(run.base, globals.base_source));
  }
  WarnIdleProxy((*c)->BaseURL());
  return *c;
}

void App::WarnIdleProxy(std::string_view base_url) {
  // The saved Tor route takes every request whatever the environment says.
  if (idle_proxy_warned_ || !run.SavedSOCKS().empty()) {
    return;
  }
  auto env = EnvLookup();
  const client::IdleProxyVariable idle = client::IdleProxy(base_url, env);
  if (idle.variable.empty()) {
    return;
  }
  idle_proxy_warned_ = true;
  const bool all = idle.variable == "ALL_PROXY" || idle.variable == "all_proxy";
  Write(std_err,
        fmt::format("corvane: warning: {} {}; requests to the API address go directly and its "
                    "name is resolved here; set {} to send them through a proxy\n",
                    idle.variable,
                    all ? "is not used by corvane"
                        : "is set but does not apply to this API address's scheme",
                    idle.would_apply));
}

Result<std::shared_ptr<const client::Client>> App::KeyedClient(Globals& globals) {
  auto c = Client(globals);
  if (c && !(*c)->HasKey()) {
    return corvane::Fail(ErrNoKey);
  }
  return c;
}

Result<std::shared_ptr<const client::Client>> App::NeededClient(Globals& globals) {
  // Only a command the table says needs no key goes without one.
  const Command* entry = FindCommand(command);
  if (entry != nullptr && entry->needs == Needs::kClient) {
    return Client(globals);
  }
  return KeyedClient(globals);
}

std::pair<Context, CancelFunc> App::WithLimit(const Context& ctx, Clock::duration want) {
  if (want == Clock::duration::zero()) {
    want = short_limit;
  }
  if (want != Clock::duration::zero()) {
    run.limit = want;
    return WithTimeout(ctx, want);
  }
  auto child = client::WithDefaultTimeout(ctx);
  run.limit = Clock::duration::zero();
  if (auto deadline = child.first.Deadline()) {
    // Whole seconds, so that an earlier deadline of the parent shows through.
    const double left = std::chrono::duration<double>(*deadline - Clock::now()).count();
    run.limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(static_cast<std::int64_t>(std::llround(left))));
  }
  return child;
}

config::Keychain& App::KeyStore() {
  if (!keychain) {
    keychain = std::make_shared<config::SystemKeychain>();
  }
  return *keychain;
}

std::string App::EnvProxyFor(std::string_view target) const {
  return client::EnvProxyFor(target, EnvLookup());
}

}  // namespace corvane::cli
