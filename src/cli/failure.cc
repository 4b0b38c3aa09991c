#include "cli/failure.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "cli/output_watch.h"
#include "cli/run_context.h"
#include "cli/usage_err.h"
#include "client/api_error.h"
#include "client/base_url.h"
#include "client/env_proxy.h"
#include "client/known_keys.h"
#include "client/netx/net_error.h"
#include "client/reachability.h"
#include "platform/address.h"
#include "platform/socket_error.h"
#include "platform/text.h"
#include "security/envelope/key_info.h"
#include "security/envelope/wire.h"

namespace corvane::cli {
namespace {

constexpr std::string_view kTorExample = "socks5h://127.0.0.1:9050";

struct ParsedHost {
  bool OK = false;
  std::string HostPort;  // host with port as written
  std::string Host;      // host name alone
};

ParsedHost ParseHost(std::string_view url) {
  ParsedHost out;
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority()) {
    return out;
  }
  out.HostPort = std::string(u->encoded_host_and_port());
  out.Host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address())
                                                            : std::string(u->host());
  out.OK = !out.HostPort.empty();
  return out;
}

// The outermost failed network step (connect, SOCKS, read, write) in err's chain.
const netx::NetError* OutermostNetworkOp(const Error& err) {
  for (const netx::NetError* ne : netx::NetErrors(err)) {
    switch (ne->Op) {
      case netx::Op::kConnectTarget:
      case netx::Op::kConnectProxy:
      case netx::Op::kSocks:
      case netx::Op::kRead:
      case netx::Op::kWrite:
        return ne;
      default:
        break;
    }
  }
  return nullptr;
}

bool SaysTimedOut(const Error& err) {
  for (const netx::NetError* ne : netx::NetErrors(err)) {
    if (ne->TimedOut || sockerr::IsTimedOut(ne->SysErrno)) {
      return true;
    }
  }
  return false;
}

// Digits of value/unit with the fraction's trailing zeros dropped: 1500, 1000 gives "1.5".
std::string Decimal(std::int64_t value, std::int64_t unit, int digits) {
  std::string out = std::to_string(value / unit);
  std::string frac = fmt::format("{:0{}d}", value % unit, digits);
  while (!frac.empty() && frac.back() == '0') {
    frac.pop_back();
  }
  if (!frac.empty()) {
    out += "." + frac;
  }
  return out;
}

}  // namespace

std::string Route::Name(bool detailed) const {
  std::string name = !Variable.empty() ? "the proxy set in " + Variable
                     : Tor             ? std::string("the Tor SOCKS port")
                                       : std::string("the proxy");
  if (detailed && name != "the proxy" && !Address.empty()) {
    name += " (" + Address + ")";
  }
  return name;
}

std::string Route::HostPort() const {
  if (Address.empty()) {
    return {};
  }
  ParsedHost h = ParseHost(Address);
  return h.OK ? h.HostPort : std::string();
}

std::string Route::Fix() const {
  if (!Variable.empty()) {
    if (Address.empty()) {
      return fmt::format("{} is not a valid proxy URL (for Tor: {}); correct or unset it", Variable,
                         kTorExample);
    }
    if (!client::ProxySchemeUsable(Scheme)) {
      return fmt::format(
          "{} must be an http://, https://, socks5:// or socks5h:// URL (for Tor: "
          "{}); correct or unset it",
          Variable, kTorExample);
    }
    return fmt::format(
        "start that proxy (for Tor: {}), or correct or unset {}; the API address "
        "was not tried",
        kTorExample, Variable);
  }
  if (Tor) {
    return "start Tor on that port, or run corvane init --tor yes --socks 127.0.0.1:PORT; the API "
           "address was not tried";
  }
  return "check your proxy settings; the API address was not tried";
}

std::string Route::DoctorFix(std::string_view reason) const {
  return fmt::format("{} could not be reached ({}); {}", Name(false), reason, Fix());
}

std::string Timeout::Line(bool detailed) const {
  std::string out = "the request";
  if (detailed) {
    out += " to " + Host;
  }
  if (ViaProxy) {
    out += " through " + Route.Name(detailed);
  }
  out += " timed out";
  if (Limit >= std::chrono::nanoseconds(1)) {
    out += " after " + LimitText(Limit);
  }
  return out;
}

std::string Timeout::Fix(std::string_view again) const {
  std::string out;
  if (ViaProxy) {
    out = !Route.Variable.empty()
              ? "check that the proxy set in " + Route.Variable + " is working, then "
              : std::string("check that Tor is running and connected, then ");
  } else {
    out = "check your network, then ";
  }
  out += again;
  if (ViaProxy && Onion) {
    out += " (each run takes a new Tor circuit)";
  }
  return out;
}

std::string Timeout::DoctorFix() const { return Line(false) + "; " + Fix("rerun corvane doctor"); }

std::string Trouble::Line(bool detailed) const {
  const std::string target = detailed ? Host : std::string("the API host");
  std::string out;
  if (Refused) {
    if (Onion) {
      out = detailed ? "the onion service " + Host + " did not answer over Tor"
                     : std::string("the onion service did not answer over Tor");
    } else {
      out = Route.Name(detailed) + " could not reach " + target;
    }
  } else if (SOCKSPhase) {
    out = Route.Name(detailed) + " closed the connection before it reached " + target + " (" +
          DropReason + ")";
  } else {
    // The request may have reached the API: no "nothing was sent" here.
    return "the connection through " + Route.Name(detailed) +
           " was closed before the API answered (" + DropReason + ")" + Note;
  }
  if (detailed) {
    out += "; nothing was sent";
  }
  return out;
}

std::string Trouble::Fix() const {
  if (Refused) {
    return Onion ? "check the .onion address; if it is right, try again: each run takes a new Tor "
                   "circuit (see \"If it stops answering\" on the website's /p/tor page)"
                 : "the proxy itself is running; check the API address and try again later";
  }
  if (!Route.Variable.empty()) {
    return fmt::format("check that proxy (for Tor: {}), or correct or unset {}", kTorExample,
                       Route.Variable);
  }
  return "check that Tor is running on that port and try again, or run corvane init --tor yes "
         "--socks 127.0.0.1:PORT";
}

std::string Trouble::DoctorFix() const { return Line(false) + "; " + Fix(); }

std::string HostOf(std::string_view url) {
  ParsedHost h = ParseHost(url);
  return h.OK ? h.HostPort : std::string("the API host");
}

bool OnionHost(std::string_view url) {
  ParsedHost h = ParseHost(url);
  return h.OK && netaddr::IsOnionHost(h.Host);
}

std::string DropReason(const Error& err) {
  for (const netx::NetError* ne : netx::NetErrors(err)) {
    if (sockerr::IsConnectionReset(ne->SysErrno)) {
      return "connection reset";
    }
  }
  if (netx::IsEndOfInput(err)) {
    return "connection closed";
  }
  for (const netx::NetError* ne : netx::NetErrors(err)) {
    if (ne->EndOfInput) {
      return "connection closed";
    }
  }
  return {};
}

std::string LimitText(Clock::duration d) {
  using namespace std::chrono;
  if (d >= seconds(120) && d % minutes(1) == Clock::duration::zero()) {
    return std::to_string(duration_cast<minutes>(d).count()) + " min";
  }
  if (d >= seconds(1)) {
    const auto ms = duration_cast<milliseconds>(d).count();
    return std::to_string((ms + 500) / 1000) + " s";
  }
  const std::int64_t ns = duration_cast<nanoseconds>(d).count();
  if (ns <= 0) {
    return ns == 0 ? "0s" : std::to_string(ns) + "ns";
  }
  if (ns < 1000) {
    return std::to_string(ns) + "ns";
  }
  if (ns < 1000000) {
    return Decimal(ns, 1000, 3) + "\u00b5s";
  }
  return Decimal(ns, 1000000, 6) + "ms";
}

std::string UnreachableHint(BaseSource source, std::string_view builtin) {
  std::string example = "https://<api host>/v1";
  auto def = client::CheckBuildBaseURL(builtin);
  const bool has_default = def && !def->empty();
  if (has_default) {
    example = *def + " (the built-in default)";
  }
  if (source == BaseSource::kFlag) {
    return "the address comes from --base-url: pass your API URL, e.g. " + example;
  }
  if (source == BaseSource::kInitPrompt) {
    return "the address was entered at the corvane init prompt: rerun corvane init with your API "
           "URL, e.g. " +
           example;
  }
  if (source == BaseSource::kSaved) {
    return "the address comes from your saved settings: run corvane init --base-url with your API "
           "URL, e.g. " +
           example;
  }
  if (source == BaseSource::kEnvironment) {
    return "the address comes from CORVANE_BASE_URL: " + client::CurrentBaseURLHint(builtin);
  }
  if (has_default) {
    return "the address is the built-in default; for another, pass --base-url or set "
           "CORVANE_BASE_URL";
  }
  return client::CurrentBaseURLHint(builtin) + " (or pass --base-url)";
}

Route RouteOf(const Environment& env, const client::TransportRoute& taken,
             std::string_view base_url) {
  if (!taken.SOCKS.empty()) {
    return Route{taken.Variable, taken.Scheme + "://" + taken.SOCKS, taken.Scheme, taken.OwnTor()};
  }
  client::EnvProxyInfo info = client::EnvProxy(base_url, env.EnvLookup());
  return Route{info.Variable, info.Address, info.Scheme, false};
}

std::optional<Timeout> RequestTimeout(const Environment& env, const RunContext& run,
                                      const Error& err) {
  const std::string& base_url = run.Base;
  if (!err || Is(err, ErrCanceled) || client::IsUnreachable(err) || client::IsProxyUnreachable(err) ||
      As<client::APIError>(err) != nullptr) {
    return std::nullopt;
  }
  Timeout t;
  if (Is(err, ErrDeadlineExceeded)) {
    t.Limit = run.Limit;
  } else if (!SaysTimedOut(err)) {
    return std::nullopt;
  }
  t.Host = HostOf(base_url);
  t.Onion = OnionHost(base_url);
  t.Route = RouteOf(env, run.Route, base_url);
  t.ViaProxy = t.Route.Tor || (!t.Route.Variable.empty() && !t.Route.Address.empty() &&
                               (t.Onion || !env.EnvProxyFor(base_url).empty()));
  return t;
}

std::optional<Trouble> ProxyTrouble(const Environment& env, const RunContext& run,
                                    const Error& err) {
  const std::string& base_url = run.Base;
  if (!err || Is(err, ErrCanceled) || As<client::APIError>(err) != nullptr ||
      !ParseHost(base_url).OK) {
    return std::nullopt;
  }
  Trouble t;
  t.Route = RouteOf(env, run.Route, base_url);
  t.Host = HostOf(base_url);
  t.Onion = OnionHost(base_url);
  const netx::NetError* outer = OutermostNetworkOp(err);
  if (outer != nullptr && outer->Op == netx::Op::kSocks) {
    if (outer->SOCKSRefused) {
      t.Refused = true;
    } else {
      t.DropReason = DropReason(err);
      if (t.DropReason.empty()) {
        t.DropReason = "the connection failed";
      }
      t.SOCKSPhase = true;
    }
    return t;
  }
  const bool env_proxied =
      !t.Route.Variable.empty() && !t.Route.Address.empty() && !env.EnvProxyFor(base_url).empty();
  const bool via_proxy = t.Route.Tor || (!t.Route.Variable.empty() && !t.Route.Address.empty() &&
                                         (t.Onion || env_proxied));
  t.DropReason = DropReason(err);
  if (As<netx::RequestError>(err) == nullptr || t.DropReason.empty() || !via_proxy) {
    return std::nullopt;
  }
  if (env_proxied && !t.Onion) {
    for (std::string_view name : {"NO_PROXY", "no_proxy"}) {
      if (!env.Env(name).empty()) {
        t.Note = " (unless " + std::string(name) + " exempts the API host)";
        break;
      }
    }
  }
  return t;
}

namespace {

// What every check of Diagnose looks at.
struct Facts {
  const Environment& Env;
  const RunContext& Run;
  const Error& Err;
};

using Check = std::optional<Diagnosis> (*)(const Facts&);

// A lost standard output, in the words Run uses when a command does not report it.
std::optional<Diagnosis> OutputLost(const Facts& f) {
  auto* watch = dynamic_cast<OutputWatch*>(f.Env.StdOut);
  if (!Is(f.Err, ErrOutputLost) || watch == nullptr || !watch->Err()) {
    return std::nullopt;
  }
  return Diagnosis{FailureKind::kOutputLost, watch->Err().Message(), {}, {}, 1};
}

// The gateway offers another key than the pinned one: the whole warning, as one block.
std::optional<Diagnosis> KeyChanged(const Facts& f) {
  const auto* km = As<client::KeyMismatchError>(f.Err);
  if (km == nullptr) {
    return std::nullopt;
  }
  std::string block;
  block += "\n";
  block += "corvane: WARNING: THE GATEWAY'S SEALED KEY HAS CHANGED\n";
  block += "  gateway       " + km->BaseURL + "\n";
  block += "  pinned key    " + km->Pinned.KID + " (pinned " +
           client::DateOf(km->Pinned.PinnedAt) + ")\n";
  block += "                fingerprint " + envelope::ShownFingerprint(km->Pinned.Info()) + "\n";
  block += "  offered key   " + km->Got.KID + "\n";
  block += "                fingerprint " + envelope::ShownFingerprint(km->Got) + "\n";
  block += "\n";
  block += "Either the operator replaced the key, or someone between you and the gateway is\n";
  block += "intercepting your connection. Nothing was sent. Compare the new fingerprint with the\n";
  block += "one published on the website, ideally over another network or Tor, and only then run:\n";
  block += "\n";
  block += "  corvane key --repin\n";
  block += "\n";
  return Diagnosis{FailureKind::kKeyChanged, std::move(block), {}, {}, 1};
}

std::optional<Diagnosis> ProxyUnreachable(const Facts& f) {
  if (!client::IsProxyUnreachable(f.Err)) {
    return std::nullopt;
  }
  const Route route = RouteOf(f.Env, f.Run.Route, f.Run.Base);
  const std::string reason = client::UnreachableReason(f.Err);
  return Diagnosis{FailureKind::kProxyUnreachable,
                   fmt::format("could not connect to {}: {}; nothing was sent", route.Name(true),
                               reason),
                   route.Fix(), route.DoctorFix(reason), 1};
}

std::optional<Diagnosis> InvalidProxy(const Facts& f) {
  if (!client::IsInvalidProxyURL(f.Err)) {
    return std::nullopt;
  }
  const Route route = RouteOf(f.Env, f.Run.Route, f.Run.Base);
  return Diagnosis{FailureKind::kInvalidProxy, route.Fix() + "; nothing was sent", {},
                   route.Fix(), 1};
}

std::optional<Diagnosis> TimedOut(const Facts& f) {
  auto t = RequestTimeout(f.Env, f.Run, f.Err);
  if (!t) {
    return std::nullopt;
  }
  return Diagnosis{FailureKind::kTimeout, t->Line(true), t->Fix(), t->DoctorFix(), 1};
}

std::optional<Diagnosis> ProxyFailed(const Facts& f) {
  auto t = ProxyTrouble(f.Env, f.Run, f.Err);
  if (!t) {
    return std::nullopt;
  }
  return Diagnosis{FailureKind::kProxyTrouble, t->Line(true), t->Fix(), t->DoctorFix(), 1};
}

std::optional<Diagnosis> HostUnreachable(const Facts& f) {
  if (!client::IsUnreachable(f.Err)) {
    return std::nullopt;
  }
  return Diagnosis{FailureKind::kUnreachable,
                   fmt::format("could not connect to {}: {}", HostOf(f.Run.Base),
                               client::UnreachableReason(f.Err)),
                   "check your network (and Tor, if you use it); " +
                       UnreachableHint(f.Run.BaseSource, f.Env.BuiltinBaseURL),
                   {}, 1};
}

std::optional<Diagnosis> RequestFailed(const Facts& f) {
  const auto* re = As<netx::RequestError>(f.Err);
  if (re == nullptr) {
    return std::nullopt;
  }
  return Diagnosis{FailureKind::kRequestFailed,
                   fmt::format("the request to {} failed: {}", HostOf(f.Run.Base),
                               re->Cause.Message()),
                   {}, {}, 1};
}

std::optional<Diagnosis> Usage(const Facts& f) {
  if (As<UsageErr>(f.Err) == nullptr) {
    return std::nullopt;
  }
  return Diagnosis{FailureKind::kUsage, f.Err.Message(), {}, {}, 2};
}

std::optional<Diagnosis> NoAddress(const Facts& f) {
  if (!Is(f.Err, ErrNoAddress)) {
    return std::nullopt;
  }
  return Diagnosis{FailureKind::kNoAddress, f.Err.Message(),
                   client::CurrentBaseURLHint(f.Env.BuiltinBaseURL) + " (or pass --base-url)", {},
                   2};
}

std::optional<Diagnosis> GatewayRefused(const Facts& f) {
  const auto* api = As<client::APIError>(f.Err);
  if (api == nullptr) {
    return std::nullopt;
  }
  Diagnosis d{FailureKind::kGateway, f.Err.Message(), {}, {}, 1};
  if (api->Code == envelope::kCodeUnknownKID) {
    d.Advice =
        "the gateway no longer has the pinned sealed key; run `corvane key` to see the new one";
  } else if (api->StatusCode == 401) {
    d.Advice = fmt::format("check your API key ({})",
                           f.Run.KeySource == KeySource::kNone
                               ? std::string_view("none is set: run corvane init or set "
                                                  "CORVANE_API_KEY")
                               : KeySourceText(f.Run.KeySource));
  }
  return d;
}

// The checks in the order they are tried: the first that recognises the error decides what is
// said. One error often fits several, and the order puts the most precise reading first:
// - a lost output first: whatever failed after it is its consequence, and the writer's own
//   words say what happened;
// - a changed key before anything else, so that its warning is never hidden behind a network
//   message;
// - a proxy that could not be reached or read before a time-out or an unreachable host: the
//   API address was never tried, and blaming it would send the user to the wrong fix;
// - a time-out before a proxy that dropped the connection: a read that ran out of time through
//   a proxy is a time-out;
// - an unreachable host before any other failed request: both carry a RequestError;
// - usage errors and the missing address before the gateway's answers: they exit with 2.
constexpr Check kChecks[] = {
    OutputLost,   KeyChanged,      ProxyUnreachable, InvalidProxy, TimedOut,      ProxyFailed,
    HostUnreachable, RequestFailed, Usage,          NoAddress,    GatewayRefused,
};

}  // namespace

Diagnosis Diagnose(const Environment& env, const RunContext& run, const Error& err) {
  const Facts facts{env, run, err};
  for (Check check : kChecks) {
    if (std::optional<Diagnosis> found = check(facts)) {
      return std::move(*found);
    }
  }
  return Diagnosis{FailureKind::kOther, err.Message(), {}, {}, 1};
}

int ReportFailure(const Environment& env, const RunContext& run, const Error& err) {
  const Diagnosis d = Diagnose(env, run, err);
  // Every line goes through TerminalText: gateway and proxy texts must not reach the terminal
  // with control sequences in them.
  if (d.Kind == FailureKind::kKeyChanged) {
    Environment::Write(env.StdErr, text::TerminalText(d.Message));
    return d.Status;
  }
  auto say = [&env](const std::string& line) {
    Environment::Write(env.StdErr, text::TerminalText("corvane: " + line) + "\n");
  };
  say(d.Message);
  if (!d.Advice.empty()) {
    say(d.Advice);
  }
  if (d.Kind == FailureKind::kOutputLost) {
    // Marked told, so that Run does not repeat it.
    dynamic_cast<OutputWatch*>(env.StdOut)->MarkReported();
  }
  return d.Status;
}

}  // namespace corvane::cli
