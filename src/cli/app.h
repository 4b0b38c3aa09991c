#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_info.h"
#include "cli/environment.h"
#include "cli/failure.h"
#include "cli/globals.h"
#include "cli/run_context.h"
#include "client/client.h"
#include "client/config/keychain.h"
#include "client/config/settings.h"
#include "client/netx/http_client.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/io.h"
#include "platform/signals.h"

namespace corvane::cli {

// Marks a write to standard output that failed (a full disk, a closed or broken stream).
extern const Error ErrOutputLost;

// Standard output as the commands see it during a run: writes pass through, and the first
// failure is kept and ends every later write at once, so nothing follows a lost piece. Run
// reports a kept failure once and never lets the run end with status 0. Thread-safe.
class OutputWatch : public io::Writer {
 public:
  explicit OutputWatch(io::Writer& inner) : inner_(inner) {}
  Error Write(std::string_view data) override;
  Error err() const;
  io::Writer& inner() const { return inner_; }

 private:
  io::Writer& inner_;
  mutable std::mutex mu_;
  Error err_;
};

// Always fails: standard output when the process was started with it closed.
class ClosedWriter : public io::Writer {
 public:
  Error Write(std::string_view data) override;
};

// One run, handed to every command: the environment it was given (unchanged during the run,
// apart from Run wrapping std_out to watch it), what the run has decided (run), and the
// running command's name and flags. Not thread-safe: commands use it from their own thread
// and hand worker threads only what they need.
struct App : Environment {
  std::string command;                    // the running command, set by MakeFlagSet
  std::unique_ptr<flags::FlagSet> flags;  // its flag set, set by MakeFlagSet
  // What this run has decided so far; settings are loaded into it at most once (LoadSettings).
  RunContext run;

  // Parses the global flags, handles help and version, and runs one command. Returns the
  // exit status. args excludes the program name.
  int Run(const Context& ctx, std::span<const std::string> args);

  // A new flag set "corvane <name>" with the global flags; recorded in command and flags.
  flags::FlagSet& MakeFlagSet(std::string_view name, Globals& globals);
  // Reports a usage problem: the running command's help on stdout for a help request
  // (status 0), the flag error with that help on stderr (2), or message alone (2).
  int UsageError(const Error& err, std::string_view message);
  // Writes text to w when there is one; a failed write is left to OutputWatch to report.
  void Write(io::Writer* w, std::string_view text);
  void PrintVersion();
  // text with {{base}} and {{default}} filled for this build.
  std::string Help(std::string_view text) const;
  // The environment variable name, or "" when it is unset, empty or there is no lookup. Every
  // environment read of a run goes through here.
  std::string Env(std::string_view name) const;
  // Env as a function, for the modules that take a lookup; valid while the App lives.
  std::function<std::string(std::string_view)> EnvLookup() const;
  // Whether stdin is a terminal.
  bool Terminal() const;
  // The file descriptor behind std_out, or -1 when it is not one (a test's buffer).
  int OutputFd() const;

  // The run context: settings, key, route and client, decided once per run in the order
  // flag, environment, saved settings, built-in default.

  // CORVANE_CONFIG_DIR when set (as it stands), else the default settings directory.
  Result<std::string> Dir() const;
  // Loads the settings, the piped key and the saved key; idempotent within a run. Warnings
  // about the settings are kept in run.settings_warnings, not printed.
  Error LoadSettingsQuietly(const Context& ctx, Globals& globals);
  // LoadSettingsQuietly, then the warnings it found on stderr, each once.
  Error LoadSettings(const Context& ctx, Globals& globals);
  // The API client for this run's address, key and route. Whether it has a key is for the
  // command to check. Refused addresses come back as usage errors naming their source.
  Result<std::shared_ptr<const client::Client>> Client(Globals& globals);
  // Client for commands that send the key: without one it fails with ErrNoKey, before
  // anything is sent.
  Result<std::shared_ptr<const client::Client>> KeyedClient(Globals& globals);
  // The shared preamble: the client the running command needs by the command table (Client
  // or KeyedClient). Only for commands that need one.
  Result<std::shared_ptr<const client::Client>> NeededClient(Globals& globals);
  // A child of ctx limited to limit (0: the default of one gateway request); records the
  // limit for time-out messages. The caller releases the child when the request is done.
  std::pair<Context, CancelFunc> WithLimit(const Context& ctx, Clock::duration limit);
  // The app's key store, or the system one.
  config::Keychain& KeyStore();
  // The proxy variable that applies to target in this run's environment, or "".
  std::string EnvProxyFor(std::string_view target) const;

  // How requests to base leave the machine, as messages name it.
  Route ProxyRoute(std::string_view base, std::string_view saved_socks) const;
  // Whether err is a time-out of a request to base, and how to describe it.
  // limit is the one that applied to the request (RunContext::limit).
  std::optional<Timeout> RequestTimeout(std::string_view base, std::string_view saved_socks,
                                        Clock::duration limit, const Error& err) const;
  // Whether err is a proxy that failed after it was reached, and how to describe it.
  std::optional<Trouble> ProxyTrouble(std::string_view base, std::string_view saved_socks,
                                      const Error& err) const;

 private:
  int Dispatch(const Context& ctx, std::span<const std::string> args);
  friend int ReportFailure(App& app, const RunContext& run, const Error& err);

  // Warns once per run when a proxy variable is set that does not apply to base_url.
  void WarnIdleProxy(std::string_view base_url);

  OutputWatch* watch_ = nullptr;  // std_out during Run
  bool idle_proxy_warned_ = false;
  bool output_reported_ = false;  // Fail has told of the lost output
};

// Failure reporting: prints on app's stderr what went wrong and what to do, in the terms of
// what run had decided (address, its source, the key's source, the limit, the Tor route), and
// returns the exit status (1, or 2 for usage errors and a missing address). Called once, as a
// command's last act.
int ReportFailure(App& app, const RunContext& run, const Error& err);

// Parses flags and positional arguments in any order: each positional is collected and
// parsing resumes after it; after "--" everything left is positional. On error, no
// positionals.
std::pair<std::vector<std::string>, Error> Parse(flags::FlagSet& set,
                                                 std::span<const std::string> args);

// The user's message for a flag-parse error of set.
std::string FlagMessage(const flags::FlagSet& set, const Error& err);

}  // namespace corvane::cli
