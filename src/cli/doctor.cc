#include "cli/doctor.h"

#include <string>
#include <string_view>

#include "cli/app.h"
#include "cli/failure.h"
#include "cli/run_context.h"
#include "client/account.h"
#include "client/api_error.h"
#include "client/base_url.h"
#include "client/config/settings.h"
#include "client/gateway_queries.h"
#include "client/models.h"
#include "client/netx/net_error.h"
#include "client/netx/socks.h"
#include "client/reachability.h"

namespace corvane::cli {
namespace {

// The doctor's lines are meant to be pasted anywhere: every text here is fixed, or the name of
// an environment variable, or a short reason. None names an address, a key or a fingerprint.
constexpr std::string_view kFixConfig =
    "set the config directory to 0700 and its files to 0600; remove symlinks; run corvane init";
constexpr std::string_view kRepairConfig = "repair config first";
constexpr std::string_view kRepairBoth = "repair config and connectivity first";
constexpr std::string_view kRestore = "restore connectivity first";
constexpr std::string_view kFixAddress =
    "run corvane init and choose the API URL, including /v1; normal web requires HTTPS";
constexpr std::string_view kFixNetwork =
    "check network and Tor; run corvane init to correct the API URL";
constexpr std::string_view kFixBadKey =
    "the API key is not valid or revoked; run corvane init and enter an active key from the "
    "website's API keys page";
constexpr std::string_view kFixSuspended =
    "the account of this API key is suspended; sign in to the website and contact support";

// One check's outcome.
struct Line {
  std::string_view label;
  std::string result;
  std::string fix;
};

std::string Format(const Line& line) {
  std::string out = std::string(line.label) + ": " + line.result;
  if (!line.fix.empty()) {
    out += " \u2014 Fix: " + line.fix;
  }
  return out + "\n";
}

// No HTTP answer came back: the exchange itself failed.
bool TransportFailure(const Error& err) {
  if (As<client::APIError>(err) != nullptr) {
    return false;
  }
  return As<netx::RequestError>(err) != nullptr || !netx::NetErrors(err).empty() ||
         Is(err, DeadlineExceeded) || Is(err, Canceled);
}

// A gateway answer that says the key itself is the problem, as its fix; else empty.
std::string_view KeyProblem(const Error& err) {
  const auto* api = As<client::APIError>(err);
  if (api == nullptr) {
    return {};
  }
  if (api->StatusCode == 401) {
    return kFixBadKey;
  }
  if (api->Code == "account_suspended") {
    return kFixSuspended;
  }
  return {};
}

}  // namespace

// Diagnoses the set-up. No flags of its own; the global ones apply. Reads, never writes: no
// pin, no settings, no key.
int DoctorCommand(App& app, const Context& ctx, Globals& globals,
                  std::span<const std::string> args) {
  auto& set = app.MakeFlagSet("doctor", globals);
  auto [positionals, err] = Parse(set, args);
  if (err || !positionals.empty()) {
    return app.UsageError(err, "doctor takes no arguments");
  }

  int status = 0;
  auto emit = [&app, &status](Line line) {
    if (line.result == "FAIL") {
      status = 1;
    }
    app.Write(app.std_out, Format(line));
  };

  // Settings. Their warnings are not printed: the doctor's report is its lines alone.
  const bool piped_key = globals.key_stdin;
  const Error loaded = app.LoadSettingsQuietly(ctx, globals);
  if (loaded) {
    // A key that was to be piped but could not be read is the caller's mistake, not the
    // set-up's: LoadSettings reads the settings before the pipe, and leaves key_stdin set
    // until the pipe has been read.
    bool settings_ok = false;
    if (piped_key && globals.key_stdin) {
      if (auto dir = app.Dir(); dir) {
        settings_ok = config::Load(*dir).has_value();
      }
    }
    if (settings_ok) {
      return app.Fail(loaded);
    }
    // A file whose text is wrong needs new settings, not other modes.
    const std::string_view problem =
        Is(loaded, ErrSettingsFile) ? ConfigTextProblem(loaded) : std::string_view();
    emit({"config", "FAIL",
          problem.empty() ? std::string(kFixConfig)
                          : "config.json " + std::string(problem) +
                                "; run corvane init to write new settings"});
    for (std::string_view label : {"connectivity", "Tor", "key pin", "models"}) {
      emit({label, "SKIP", std::string(kRepairConfig)});
    }
    for (std::string_view label : {"balance", "usage"}) {
      emit({label, "SKIP", std::string(kRepairBoth)});
    }
    return 1;
  }
  emit({"config", app.settings.Version != 0 ? "OK" : "environment only", ""});

  // The Tor route.
  const std::string saved_socks = app.SavedSOCKS();
  std::string normal;
  if (auto n = client::NormalizeBaseURL(globals.base_url, app.builtin_base_url); n) {
    normal = *n;
  }
  if (!saved_socks.empty() || OnionHost(normal)) {
    const Route route = app.ProxyRoute(normal, saved_socks);
    const std::string hp = route.HostPort();
    if (!hp.empty() && netx::Probe(ctx, hp)) {
      emit({"Tor",
            route.variable.empty()
                ? "OK (external SOCKS; pow: unknown)"
                : "OK (the SOCKS proxy set in " + route.variable + "; pow: unknown)",
            ""});
    } else if (!route.variable.empty()) {
      emit({"Tor", "FAIL",
            "start Tor on the port in " + route.variable + ", or correct or unset " +
                route.variable});
    } else if (!saved_socks.empty()) {
      emit({"Tor", "FAIL",
            "start Tor on the configured local SOCKS port; rerun corvane init --tor yes"});
    } else {
      emit({"Tor", "FAIL",
            "start Tor on port 9050, set HTTPS_PROXY=socks5h://127.0.0.1:PORT for another port "
            "(Tor Browser: 9150), or run corvane init --tor yes"});
    }
  } else if (std::string variable = app.EnvProxyFor(normal); !variable.empty()) {
    std::string note;
    for (std::string_view name : {"NO_PROXY", "no_proxy"}) {
      if (!app.Env(name).empty()) {
        note = " (unless " + std::string(name) + " exempts the API host)";
        break;
      }
    }
    emit({"Tor", "not set in corvane; requests use the proxy set in " + variable + note, ""});
  } else {
    emit({"Tor", "off (optional; corvane init --tor yes routes requests through Tor)", ""});
  }

  // The API client. An address the client cannot use ends the network checks.
  auto env = app.EnvLookup();
  auto api = client::New(globals.base_url, globals.api_key, app.config_dir, app.http, saved_socks,
                         env, app.builtin_base_url);
  if (!api || (*api)->IsPlaceholder() || (*api)->CleartextTransport()) {
    emit({"connectivity", "FAIL", std::string(kFixAddress)});
    for (std::string_view label : {"key pin", "models"}) {
      emit({label, "SKIP", std::string(kRepairConfig)});
    }
    for (std::string_view label : {"balance", "usage"}) {
      emit({label, "SKIP", std::string(kRepairBoth)});
    }
    return 1;
  }
  const client::Client& c = **api;
  app.base = c.BaseURL();
  app.base_source = globals.base_source;

  // One time limit for every network step from here on.
  auto [req_ctx, release] = app.WithLimit(ctx, Clock::duration::zero());
  ScopeGuard guard(release);

  // Connectivity: the sealing key is public, so its fetch tests the route and the gateway
  // without the API key.
  auto sealer = c.FetchKey(req_ctx);
  if (sealer) {
    emit({"connectivity", "OK", ""});
  } else {
    const Error& e = sealer.error();
    std::string fix;
    if (client::IsProxyUnreachable(e)) {
      fix = app.ProxyRoute(app.base, saved_socks).DoctorFix(client::UnreachableReason(e));
    } else if (client::IsInvalidProxyURL(e)) {
      fix = app.ProxyRoute(app.base, saved_socks).Fix();
    } else if (auto t = app.RequestTimeout(app.base, saved_socks, e)) {
      fix = t->DoctorFix();
    } else if (auto tr = app.ProxyTrouble(app.base, saved_socks, e)) {
      fix = tr->DoctorFix();
    } else {
      fix = std::string(kFixNetwork);
    }
    emit({"connectivity", "FAIL", fix});
    emit({"key pin", "SKIP", std::string(kRestore)});
    if (TransportFailure(e)) {
      for (std::string_view label : {"models", "balance", "usage"}) {
        emit({label, "SKIP", std::string(kRestore)});
      }
      return 1;
    }
  }

  // The pin. Only read and compared: Check pins when there is no pin, so it is asked only
  // when one exists, and never with re-pinning.
  if (sealer) {
    auto pin = c.Pins().Get(app.base);
    if (!pin) {
      emit({"key pin", "FAIL", "repair known_keys.json permissions or contents; run corvane key"});
    } else if (*pin) {
      auto checked = c.Pins().Check(app.base, false, sealer->Info());
      if (checked) {
        emit({"key pin", "OK (trust on first use)", ""});
      } else {
        emit({"key pin", "FAIL",
              "compare the offered fingerprint over another trusted path; only then run "
              "corvane key --repin"});
      }
    } else {
      emit({"key pin",
            "not pinned yet (pinned on first sealed use; corvane key pins it now and shows the "
            "fingerprint to compare over another trusted path)",
            ""});
    }
  }

  // The label of the first line that showed a problem with the key, so later lines can
  // point at it instead of repeating the advice.
  std::string_view key_line;

  auto models = client::Models(c, req_ctx);
  if (models && !c.HasKey()) {
    emit({"models", "OK (public list; API key untested)",
          "run corvane init to configure and test an API key"});
    status = 1;
  } else if (models && models->value.empty()) {
    emit({"models", "FAIL", "no models available; retry corvane models later"});
  } else if (models) {
    emit({"models", "OK (configured API key accepted)", ""});
  } else {
    const Error& e = models.error();
    std::string fix;
    if (std::string_view problem = KeyProblem(e); !problem.empty()) {
      fix = problem;
      key_line = "models";
    } else if (auto t = app.RequestTimeout(app.base, saved_socks, e)) {
      fix = t->DoctorFix();
    } else if (const auto* gw = As<client::APIError>(e)) {
      fix = gw->StatusCode == 429  ? "wait for the rate limit to reset, then rerun corvane doctor"
            : gw->StatusCode < 500 ? "check account access on the website; retry corvane models"
                                   : "the gateway is unavailable; retry corvane doctor later";
    } else {
      fix = std::string(kFixNetwork);
    }
    emit({"models", "FAIL", fix});
  }

  // Balance and usage: only whether the gateway accepts the queries; nothing of the replies
  // is shown.
  auto account = [&](std::string_view label, const Error& e) {
    if (!c.HasKey()) {
      emit({label, "SKIP (no API key configured)", ""});
      return;
    }
    if (!e) {
      emit({label, "OK", ""});
      return;
    }
    std::string fix;
    if (std::string_view problem = KeyProblem(e); !problem.empty()) {
      if (!key_line.empty()) {
        fix = "the same API key problem as the " + std::string(key_line) + " line";
      } else {
        fix = problem;
        key_line = label;
      }
    } else if (auto t = app.RequestTimeout(app.base, saved_socks, e)) {
      fix = t->DoctorFix();
    } else {
      fix = "check account access, network and rate limits; rerun corvane " + std::string(label);
    }
    emit({label, "FAIL", fix});
  };
  if (c.HasKey()) {
    auto credits = client::FetchCredits(c, req_ctx);
    account("balance", credits ? Error() : credits.error());
    client::UsageQuery query;
    query.Limit = 1;
    query.Offset = 0;
    auto usage = client::Usage(c, req_ctx, query);
    account("usage", usage ? Error() : usage.error());
  } else {
    account("balance", Error());
    account("usage", Error());
  }
  return status;
}

}  // namespace corvane::cli
