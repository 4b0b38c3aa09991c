#include "cli/run_context.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "cli/usage_err.h"
#include "client/base_url.h"
#include "client/client.h"
#include "client/config/config_dir.h"
#include "client/config/key_store.h"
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

std::string_view KeySourceText(KeySource source) {
  switch (source) {
    case KeySource::kNone:
      return {};
    case KeySource::kEnvironment:
      return "CORVANE_API_KEY";
    case KeySource::kPipe:
      return "the key piped to --key-stdin";
    case KeySource::kSaved:
      return "the key saved by corvane init; run corvane init to replace it";
    case KeySource::kEntered:
      return "the key you entered";
  }
  return {};
}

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

namespace {

// Loads the settings, the piped key and the saved key into run and globals; settings warnings
// go into run.settings_warnings. On success run.settings_loaded is set.
Error LoadSettings(const Environment& env, const Context& ctx, Globals& globals, RunContext& run) {
  auto dir = env.ConfigDir();
  if (!dir) {
    return dir.error();
  }
  run.config_dir = *dir;

  auto loaded = config::Load(run.config_dir);
  if (!loaded) {
    // init writes the settings without reading the old file, so it mends every one of these.
    if (std::string_view problem = ConfigTextProblem(loaded.error()); !problem.empty()) {
      // Named as the program names every path: UTF-8 with "/" separators.
      const std::u8string file =
          (std::filesystem::path(std::u8string(run.config_dir.begin(), run.config_dir.end())) /
           config::kConfigFile)
              .generic_u8string();
      return Error::Join(fmt::format("{} {}; run corvane init to write new settings",
                                     std::string(file.begin(), file.end()), problem),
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
    if (env.Terminal()) {
      return Error::New("--key-stdin needs a pipe; use corvane init for hidden terminal input");
    }
    if (env.std_in == nullptr) {
      return Error::New("could not read API key from stdin");
    }
    auto line = ReadInput(*env.std_in);
    if (!line) {
      return Error::Wrap("could not read API key from stdin", line.error());
    }
    globals.api_key = std::move(*line);
    globals.key_stdin = false;  // the pipe is read once
    globals.key_source = KeySource::kPipe;
    run.key_source = KeySource::kPipe;
  }

  if (run.settings.Tor && !netx::ValidSOCKS(run.settings.SOCKS)) {
    return Error::New("invalid Tor SOCKS setting; run corvane init");
  }

  const config::KeyStoreKindInfo& store = config::InfoOf(run.settings.KeyStore);
  if (!store.warning.empty()) {
    run.settings_warnings.emplace_back(store.warning);
  }

  if (globals.api_key.empty() && store.keeps_key) {
    auto normal = client::NormalizeBaseURL(globals.base_url, env.builtin_base_url);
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
    auto [kctx, release] = WithTimeout(ctx, kKeychainLimit);
    ScopeGuard guard(release);
    Result<std::string> key =
        env.KeyStore(run.settings.KeyStore, run.config_dir)->Load(kctx, run.settings.BaseURL);
    if (!key) {
      return Error::Wrap(
          "saved API key unavailable; check private file permissions or unlock the keychain, "
          "then run corvane init",
          key.error());
    }
    globals.api_key = std::move(*key);
    globals.key_source = KeySource::kSaved;
    run.key_source = KeySource::kSaved;
  }
  run.settings_loaded = true;
  return {};
}

// The client for globals' address, key and route, recorded in run with its address.
Error BuildClient(const Environment& env, Globals& globals, RunContext& run) {
  auto c = client::New(globals.base_url, globals.api_key, run.config_dir, env.http,
                       run.SavedSOCKS(), env.EnvLookup(), env.builtin_base_url);
  if (!c) {
    return BaseURLRefusal(c.error(), globals.base_source, env.builtin_base_url);
  }
  run.base = (*c)->BaseURL();
  run.base_source = globals.base_source;
  if ((*c)->IsPlaceholder()) {
    return ErrNoAddress;
  }
  if ((*c)->CleartextTransport()) {
    return CleartextError(run.base, globals.base_source);
  }
  run.idle_proxy_warning = IdleProxyWarning(env, run.SavedSOCKS(), run.base);
  run.client = *c;
  return {};
}

}  // namespace

std::string IdleProxyWarning(const Environment& env, std::string_view socks,
                             std::string_view base_url) {
  if (!socks.empty()) {
    return {};
  }
  const client::IdleProxyVariable idle = client::IdleProxy(base_url, env.EnvLookup());
  if (idle.variable.empty()) {
    return {};
  }
  const bool all = idle.variable == "ALL_PROXY" || idle.variable == "all_proxy";
  return fmt::format(
      "{} {}; requests to the API address go directly and its name is resolved here; set {} to "
      "send them through a proxy",
      idle.variable,
      all ? "is not used by corvane" : "is set but does not apply to this API address's scheme",
      idle.would_apply);
}

ResolvedRun ResolveRun(const Environment& env, const Context& ctx, Globals& globals, Needs needs) {
  ResolvedRun out;
  RunContext& run = out.run;
  run.key_source = globals.key_source;
  run.short_limit = env.short_limit;
  if ((out.err = LoadSettings(env, ctx, globals, run))) {
    return out;
  }
  if (needs == Needs::kNothing) {
    return out;
  }
  if ((out.err = BuildClient(env, globals, run))) {
    return out;
  }
  if (needs == Needs::kKeyedClient && !run.client->HasKey()) {
    run.client.reset();  // a run stopped for want of a key holds no client to send with
    out.err = ErrNoKey;
  }
  return out;
}

void PrintSettingsWarnings(const Environment& env, const RunContext& run) {
  for (const std::string& warning : run.settings_warnings) {
    Environment::Write(env.std_err, "corvane: warning: " + warning + "\n");
  }
}

void PrintProxyWarning(const Environment& env, const RunContext& run) {
  if (!run.idle_proxy_warning.empty()) {
    Environment::Write(env.std_err, "corvane: warning: " + run.idle_proxy_warning + "\n");
  }
}

std::pair<Context, CancelFunc> RunContext::WithLimit(const Context& ctx, Clock::duration want) {
  if (want == Clock::duration::zero()) {
    want = short_limit;
  }
  if (want != Clock::duration::zero()) {
    limit = want;
    return WithTimeout(ctx, want);
  }
  auto child = client::WithDefaultTimeout(ctx);
  limit = Clock::duration::zero();
  if (auto deadline = child.first.Deadline()) {
    // Whole seconds, so that an earlier deadline of the parent shows through.
    const double left = std::chrono::duration<double>(*deadline - Clock::now()).count();
    limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(static_cast<std::int64_t>(std::llround(left))));
  }
  return child;
}

}  // namespace corvane::cli
