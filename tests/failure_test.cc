// The failure reporter: what it prints for each kind of error, and the one-line forms.

#include <gtest/gtest.h>

// Cases name only the fields they care about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cerrno>

#include "app_fixture.h"
#include "cli/failure.h"
#include "cli/run_context.h"
#include "cli/usage_err.h"
#include "client/api_error.h"
#include "client/known_keys.h"
#include "client/netx/net_error.h"
#include "client/transport.h"
#include "security/envelope/base64url.h"
#include "security/envelope/key_info.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using netx::NetError;
using netx::Op;

// An onion URL with a long base32-style host; kOnionHost is that host alone, as the messages print
// it, so onion cases can check the onion-service wording.
constexpr std::string_view kOnion =
    "http://abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstu.onion/v1";
constexpr std::string_view kOnionHost =
    "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstu.onion";

// A transport failure as the HTTP client returns it: the request error around a NetError.
Error Req(const std::string& url, NetError ne, Error inner = {}) {
  // The NetError is the inner detail and carries any lower cause, such as ErrDeadlineExceeded, so
  // Is still finds that cause through both layers.
  Error cause = Error::From(std::move(ne), std::move(inner));
  // The RequestError layer sits outside with the same cause, so the reporter meets the request
  // first and must look beneath it for the NetError.
  return Error::From(netx::RequestError{"GET", url, cause}, cause);
}

// Builds a gateway error: an Error carrying an APIError detail and no cause. The reporter's hint
// depends on status and code; for example, 401 selects the API key hint and sealed_unknown_kid
// selects the pointer to corvane key.
Error Api(int status, std::string code, std::string message) {
  client::APIError e;
  e.StatusCode = status;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return Error::From(e);
}

// One reporter case: the error, the run's context, and the expected exit status and stderr text.
// Env feeds the fixture's environment lookup, so setting HTTPS_PROXY here changes the route the
// messages describe.
struct FailCase {
  std::string Name;
  Error Err;
  std::string Base;
  std::map<std::string, std::string> Env = {};
  std::string SOCKS = {};  // the saved Tor route
  // The run's own time limit. It is printed through LimitText when the error is that deadline, so
  // 60s reads "after 60 s". A NetError time-out prints no duration even with a limit set.
  Clock::duration Limit = {};
  cli::KeySource KeySource = KeySource::kNone;
  cli::BaseSource BaseSource = BaseSource::kNone;
  // The value ReportFailure returns: 2 for usage and missing-address errors, 1 for every other
  // case here.
  int Status;
  std::string Want;
};

// Runs one case against a fresh fixture. It checks the returned status and the whole stderr text,
// and it checks that nothing reaches stdout.
void Check(const FailCase& c) {
  AppFixture f;
  f.Env = c.Env;
  RunContext run;
  run.Base = c.Base;
  run.BaseSource = c.BaseSource;
  run.KeySource = c.KeySource;
  run.Limit = c.Limit;
  // A saved SOCKS address turns Tor on in the settings. That is what makes the messages name the
  // Tor SOCKS port rather than a proxy variable.
  if (!c.SOCKS.empty()) {
    run.Settings.Tor = true;
    run.Settings.SOCKS = c.SOCKS;
  }
  // The route as the client records it when it builds its transport.
  run.Route = client::RouteFor(c.Base, c.SOCKS, f.App.EnvLookup());
  // The route is computed before reporting from the base URL, the saved SOCKS address and the
  // fixture's environment, so proxy variables in Env reach the message.
  EXPECT_EQ(ReportFailure(f.App, run, c.Err), c.Status) << c.Name;
  EXPECT_EQ(f.Err.str(), c.Want) << c.Name;
  EXPECT_EQ(f.Out.str(), "") << c.Name;
}

// Transport failures. The NetError's Op (lookup, target or proxy connect, invalid proxy, SOCKS,
// read) and the route (direct, saved Tor, proxy variable) together choose the wording and whether
// a hint line follows.
TEST(FailTest, NetworkFailures) {
  const std::string gw = "https://gw.example/v1";
  const std::string tor = "the Tor SOCKS port (socks5h://127.0.0.1:9050)";
  // Points to watch: credentials in HTTPS_PROXY are left out of the shown URL. A read ending early
  // gets the closed-connection wording only behind a proxy and is a plain "failed" without one. A
  // SOCKS refusal blames the onion service for an onion host, and the proxy's reach otherwise.
  const FailCase cases[] = {
      {"refused direct",
       Req(gw, {.Op = Op::kConnectTarget, .SysErrno = ECONNREFUSED}),
       gw,
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kFlag,
       1,
       "corvane: could not connect to gw.example: connection refused\n"
       "corvane: check your network (and Tor, if you use it); the address comes from --base-url: "
       "pass your API URL, e.g. https://<api host>/v1\n"},
      {"name does not resolve",
       Req(gw, {.Op = Op::kLookup, .NotFound = true}),
       gw,
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kEnvironment,
       1,
       "corvane: could not connect to gw.example: the host name does not resolve\n"
       "corvane: check your network (and Tor, if you use it); the address comes from "
       "CORVANE_BASE_URL: set CORVANE_BASE_URL to your API URL, e.g. https://<api host>/v1\n"},
      {"saved Tor port down",
       Req(gw, {.Op = Op::kConnectProxy, .SysErrno = ECONNREFUSED}),
       gw,
       {},
       "127.0.0.1:9050",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: could not connect to " + tor +
           ": connection refused; nothing was sent\n"
           "corvane: start Tor on that port, or run corvane init --tor yes --socks 127.0.0.1:PORT; "
           "the API address was not tried\n"},
      {"proxy variable down",
       Req(gw, {.Op = Op::kConnectProxy, .SysErrno = ECONNREFUSED}),
       gw,
       {{"HTTPS_PROXY", "socks5h://user:pw@127.0.0.1:9150"}},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: could not connect to the proxy set in HTTPS_PROXY (socks5h://127.0.0.1:9150): "
       "connection refused; nothing was sent\n"
       "corvane: start that proxy (for Tor: socks5h://127.0.0.1:9050), or correct or unset "
       "HTTPS_PROXY; the API address was not tried\n"},
      {"unreadable proxy variable",
       Req(gw, {.Op = Op::kInvalidProxy, .Text = "invalid proxy address in HTTPS_PROXY"}),
       gw,
       {{"HTTPS_PROXY", "http://[::1"}},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: HTTPS_PROXY is not a valid proxy URL (for Tor: socks5h://127.0.0.1:9050); "
       "correct or unset it; nothing was sent\n"},
      {"own deadline through Tor to an onion",
       Req(std::string(kOnion), {.Op = Op::kRead}, ErrDeadlineExceeded),
       std::string(kOnion),
       {},
       "127.0.0.1:9050",
       60s,
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: the request to " + std::string(kOnionHost) + " through " + tor +
           " timed out after 60 s\n"
           "corvane: check that Tor is running and connected, then try again (each run takes a "
           "new Tor circuit)\n"},
      {"chat limit direct",
       Error::Wrap("chat: context deadline exceeded", ErrDeadlineExceeded),
       gw,
       {},
       "",
       30min,
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: the request to gw.example timed out after 30 min\n"
       "corvane: check your network, then try again\n"},
      {"header time-out through a proxy variable",
       Req(gw, {.Op = Op::kRead, .TimedOut = true}),
       gw,
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}},
       "",
       60s,
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: the request to gw.example through the proxy set in HTTPS_PROXY "
       "(http://127.0.0.1:3128) timed out\n"
       "corvane: check that the proxy set in HTTPS_PROXY is working, then try again\n"},
      {"onion service down",
       Req(std::string(kOnion), {.Op = Op::kSocks, .SOCKSRefused = true}),
       std::string(kOnion),
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: the onion service " + std::string(kOnionHost) +
           " did not answer over Tor; nothing was sent\n"
           "corvane: check the .onion address; if it is right, try again: each run takes a new "
           "Tor circuit (see \"If it stops answering\" on the website's /p/tor page)\n"},
      {"proxy refuses an ordinary host",
       Req(gw, {.Op = Op::kSocks, .SOCKSRefused = true}),
       gw,
       {},
       "127.0.0.1:9050",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: " + tor +
           " could not reach gw.example; nothing was sent\n"
           "corvane: the proxy itself is running; check the API address and try again later\n"},
      {"drop in the SOCKS phase",
       Req(gw, {.Op = Op::kSocks, .SysErrno = ECONNRESET}),
       gw,
       {},
       "127.0.0.1:9050",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: " + tor +
           " closed the connection before it reached gw.example (connection "
           "reset); nothing was sent\n"
           "corvane: check that Tor is running on that port and try again, or run corvane init "
           "--tor "
           "yes --socks 127.0.0.1:PORT\n"},
      {"drop after the proxy",
       Req(gw, {.Op = Op::kRead, .EndOfInput = true}, io::ErrUnexpectedEOF),
       gw,
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"no_proxy", "internal.example"}},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: the connection through the proxy set in HTTPS_PROXY (http://127.0.0.1:3128) was "
       "closed before the API answered (connection closed) (unless no_proxy exempts the API "
       "host)\n"
       "corvane: check that proxy (for Tor: socks5h://127.0.0.1:9050), or correct or unset "
       "HTTPS_PROXY\n"},
      {"drop without a proxy is a failed request",
       Req(gw, {.Op = Op::kRead, .EndOfInput = true, .Text = "unexpected EOF"},
           io::ErrUnexpectedEOF),
       gw,
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: the request to gw.example failed: unexpected EOF\n"},
      {"cancelled",
       Req(gw, {.Op = Op::kRead, .Text = "context canceled"}, ErrCanceled),
       gw,
       {},
       "",
       60s,
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: the request to gw.example failed: context canceled\n"},
  };
  // Check uses EXPECT, so every case runs and reports under its own name.
  for (const auto& c : cases) {
    Check(c);
  }
}

// Errors other than transport failures. Usage and missing-address errors exit 2 and the rest exit
// 1. The API key hint depends on KeySource, and for gateway text only the ESC byte is removed; the
// rest of the sequence stays.
TEST(FailTest, OtherErrors) {
  const std::string gw = "https://gw.example/v1";
  // Usage error text is printed as given, prefixed once, with a newline added. In the no-address
  // case the base is the placeholder URL, which the message quotes back.
  const FailCase cases[] = {
      {"usage error",
       NewUsageErr("bad flag; nothing was sent.\ncorvane: use --x"),
       gw,
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       2,
       "corvane: bad flag; nothing was sent.\ncorvane: use --x\n"},
      {"no address",
       ErrNoAddress,
       "https://api.corvane.example/v1",
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       2,
       "corvane: no API address is set (https://api.corvane.example/v1 is only a placeholder)\n"
       "corvane: set CORVANE_BASE_URL to your API URL, e.g. https://<api host>/v1 (or pass "
       "--base-url)\n"},
      {"401 with an environment key",
       Error::Wrap("models: HTTP 401 invalid_api_key: invalid API key",
                   Api(401, "invalid_api_key", "invalid API key")),
       gw,
       {},
       "",
       {},
       KeySource::kEnvironment,
       BaseSource::kNone,
       1,
       "corvane: models: HTTP 401 invalid_api_key: invalid API key\n"
       "corvane: check your API key (CORVANE_API_KEY)\n"},
      {"401 without a key",
       Api(401, "", "missing key"),
       gw,
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: HTTP 401: missing key\n"
       "corvane: check your API key (none is set: run corvane init or set CORVANE_API_KEY)\n"},
      {"unknown kid",
       Api(400, "sealed_unknown_kid", "unknown key"),
       gw,
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: HTTP 400 sealed_unknown_kid: unknown key\n"
       "corvane: the gateway no longer has the pinned sealed key; run `corvane key` to see the "
       "new one\n"},
      {"other API error",
       Api(500, "", "boom"),
       gw,
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: HTTP 500: boom\n"},
      // Text from outside never reaches the terminal with control sequences in it.
      {"escape in a gateway message",
       Api(500, "", "a\x1b[2Jb"),
       gw,
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: HTTP 500: a[2Jb\n"},
      {"plain error",
       Error::New("read /x/known_keys.json: permission denied"),
       gw,
       {},
       "",
       {},
       KeySource::kNone,
       BaseSource::kNone,
       1,
       "corvane: read /x/known_keys.json: permission denied\n"},
  };
  // Each case is checked on its own fixture, so output from one cannot leak into the next.
  for (const auto& c : cases) {
    Check(c);
  }
}

// A KeyMismatchError under a wrapping prints a multi-line warning block, opened by a blank line,
// instead of the one-line form.
TEST(FailTest, KeyChangeWarningBlock) {
  // The pinned key is stored only in base64url, and the warning shows FingerprintOf these 32 raw
  // bytes, so the reporter derives it from the stored key.
  const std::string raw(32, 'p');
  client::KnownKey pinned{"1111111111111111", "suite", envelope::Base64URLEncode(raw), "", {}};
  pinned.PinnedAt.Seconds =
      std::chrono::sys_seconds(std::chrono::seconds(1761091200));  // 2025-10-22
  // The offered key comes with its fingerprint, and that text is shown as it is.
  envelope::KeyInfo got{.KID = "2222222222222222", .Fingerprint = std::string(64, 'f')};
  Error err = Error::Wrap("x", Error::From(client::KeyMismatchError{"https://gw.example/v1", pinned,
                                                                    got, "/p/known_keys.json"}));
  AppFixture f;
  // A default RunContext is enough: every value shown comes from the mismatch detail.
  EXPECT_EQ(ReportFailure(f.App, RunContext{}, err), 1);
  EXPECT_EQ(
      f.Err.str(),
      "\n"
      "corvane: WARNING: THE GATEWAY'S SEALED KEY HAS CHANGED\n"
      "  gateway       https://gw.example/v1\n"
      "  pinned key    1111111111111111 (pinned 2025-10-22)\n"
      "                fingerprint " +
          envelope::FingerprintOf(raw) +
          "\n"
          "  offered key   2222222222222222\n"
          "                fingerprint " +
          std::string(64, 'f') +
          "\n"
          "\n"
          "Either the operator replaced the key, or someone between you and the gateway is\n"
          "intercepting your connection. Nothing was sent. Compare the new fingerprint with the\n"
          "one published on the website, ideally over another network or Tor, and only then "
          "run:\n"
          "\n"
          "  corvane key --repin\n"
          "\n");
}

// Calls the reporter's helpers directly.
TEST(FailTest, Helpers) {
  // LimitText: 120s and 30min print in minutes, but 60s and 150s stay in seconds. 1500ms rounds to
  // 2 s, and below a second the text uses a compact form without a space, as 250ms, 1.5ms and 20µs
  // show.
  EXPECT_EQ(LimitText(120s), "2 min");
  EXPECT_EQ(LimitText(150s), "150 s");
  EXPECT_EQ(LimitText(60s), "60 s");
  EXPECT_EQ(LimitText(30min), "30 min");
  EXPECT_EQ(LimitText(1500ms), "2 s");
  EXPECT_EQ(LimitText(250ms), "250ms");
  EXPECT_EQ(LimitText(1500us), "1.5ms");
  EXPECT_EQ(LimitText(20us), "20\u00b5s");

  // HostOf keeps the port and falls back to "the API host" when the URL has no host, whether it is
  // empty or only a path.
  EXPECT_EQ(HostOf("https://gw.example:8443/v1"), "gw.example:8443");
  EXPECT_EQ(HostOf(""), "the API host");
  EXPECT_EQ(HostOf("/v1"), "the API host");

  // The host decides, never ".onion" elsewhere in the URL (the proxy's transport line too).
  EXPECT_TRUE(OnionHost("http://abcdefghij234567.onion/v1"));
  // Letter case does not matter and a port is allowed. The next three reject .onion in the path,
  // in the user info, and as a label that is not last.
  EXPECT_TRUE(OnionHost("http://ABCDEFGHIJ234567.ONION:80/v1"));
  EXPECT_FALSE(OnionHost("https://api.example.com/x.onion/v1"));
  EXPECT_FALSE(OnionHost("https://user.onion@api.example.com/v1"));
  EXPECT_FALSE(OnionHost("https://abcdefghij234567.onion.example.com/v1"));

  // ShownFingerprint decodes PublicKey even with a trailing pad character and shows "(unknown)"
  // when it cannot decode. A given Fingerprint wins over both.
  const std::string raw(32, 'k');
  envelope::KeyInfo info{.PublicKey = envelope::Base64URLEncode(raw) + "="};
  EXPECT_EQ(envelope::ShownFingerprint(info), envelope::FingerprintOf(raw));
  info.PublicKey = "!!";
  EXPECT_EQ(envelope::ShownFingerprint(info), "(unknown)");
  info.Fingerprint = "given";
  EXPECT_EQ(envelope::ShownFingerprint(info), "given");

  // With no source and a real URL, the hint calls it the built-in default. A saved source points
  // to corvane init and quotes the default as an example. An empty address gets the generic
  // set-or-pass text.
  EXPECT_EQ(UnreachableHint(BaseSource::kNone, "https://api.gateway.example/v1"),
            "the address is the built-in default; for another, pass --base-url or set "
            "CORVANE_BASE_URL");
  EXPECT_EQ(UnreachableHint(BaseSource::kSaved, "https://api.gateway.example/v1"),
            "the address comes from your saved settings: run corvane init --base-url with your "
            "API URL, e.g. https://api.gateway.example/v1 (the built-in default)");
  EXPECT_EQ(UnreachableHint(BaseSource::kNone, ""),
            "set CORVANE_BASE_URL to your API URL, e.g. https://<api host>/v1 (or pass "
            "--base-url)");

  // The doctor's one-line forms.
  Route tor{"", "socks5h://127.0.0.1:9050", "socks5h", true};
  // The first Route field is the variable name the messages quote, empty for the saved Tor
  // setting. DoctorFix puts the given cause inside the Tor wording, and HostPort drops the scheme.
  EXPECT_EQ(tor.DoctorFix("connection refused"),
            "the Tor SOCKS port could not be reached (connection refused); start Tor on that port, "
            "or run corvane init --tor yes --socks 127.0.0.1:PORT; the API address was not tried");
  EXPECT_EQ(tor.HostPort(), "127.0.0.1:9050");
  // The doctor forms differ from the run's messages: Timeout ends by rerunning corvane doctor, and
  // Trouble says "the API host" rather than the gw.example it was given.
  Timeout t{tor, true, true, "x.onion", 60s};
  EXPECT_EQ(t.DoctorFix(),
            "the request through the Tor SOCKS port timed out after 60 s; check that Tor is "
            "running and connected, then rerun corvane doctor (each run takes a new Tor circuit)");
  Trouble dropped{tor, "gw.example", false, false, "connection reset", true, ""};
  EXPECT_EQ(dropped.DoctorFix(),
            "the Tor SOCKS port closed the connection before it reached the API host (connection "
            "reset); check that Tor is running on that port and try again, or run corvane init "
            "--tor yes --socks 127.0.0.1:PORT");
  // An unsupported scheme in a proxy variable yields text that lists the four accepted schemes and
  // gives the Tor example.
  Route bad_scheme{"HTTPS_PROXY", "ftp://127.0.0.1:21", "ftp", false};
  EXPECT_EQ(bad_scheme.Fix(),
            "HTTPS_PROXY must be an http://, https://, socks5:// or socks5h:// URL (for Tor: "
            "socks5h://127.0.0.1:9050); correct or unset it");
}

}  // namespace
}  // namespace corvane::cli
