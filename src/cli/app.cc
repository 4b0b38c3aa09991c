#include "cli/app.h"

#include <fmt/format.h>

#include "cli/command_table.h"
#include "cli/help.h"
#include "cli/usage_err.h"
#include "platform/text.h"

namespace corvane::cli {
namespace {

// "-m" for one-letter names, "--model" otherwise. Names come from the command line, so they
// pass through TerminalText: no escape sequence reaches the terminal through a message.
std::string Dashed(std::string_view name) {
  const std::string safe = text::TerminalText(name);
  return (text::RuneCount(name) == 1 ? "-" : "--") + safe;
}

}  // namespace

std::pair<std::vector<std::string>, Error> Parse(flags::FlagSet& set,
                                                 std::span<const std::string> args) {
  std::vector<std::string> positionals;
  for (;;) {
    if (Error err = set.Parse(args)) {
      return {{}, err};
    }
    const auto rest = set.Args();
    if (set.LastConsumedWasTerminator()) {
      positionals.insert(positionals.end(), rest.begin(), rest.end());
      return {std::move(positionals), {}};
    }
    if (rest.empty()) {
      return {std::move(positionals), {}};
    }
    positionals.push_back(rest[0]);
    args = rest.subspan(1);
  }
}

std::string FlagMessage(const flags::FlagSet& /*set*/, const Error& err) {
  const auto* pe = As<flags::ParseError>(err);
  if (pe == nullptr) {
    return err.Message();
  }
  using Type = flags::ParseError::Failure;
  switch (pe->Type) {
    case Type::kUndefined:
      return "unknown flag " + Dashed(pe->Name);
    case Type::kMissingValue:
      return Dashed(pe->Name) + " needs a value";
    case Type::kBadSyntax:
      return "bad flag syntax (use --name or --name=value)";
    case Type::kInvalidValue: {
      // The typed value is not repeated: it may be a secret pasted into the wrong flag.
      std::string msg = "invalid value for " + Dashed(pe->Name);
      switch (pe->Kind) {
        case flags::Kind::kInt:
        case flags::Kind::kUint:
          msg += ": want a whole number";
          break;
        case flags::Kind::kBool:
          msg += ": want true or false (or leave the value out)";
          break;
        default:
          break;
      }
      return msg;
    }
  }
  return err.Message();
}

flags::FlagSet& App::MakeFlagSet(std::string_view name, Globals& globals) {
  Flags = std::make_unique<flags::FlagSet>("corvane " + std::string(name));
  globals.Register(*Flags);
  CommandName = std::string(name);
  return *Flags;
}

int App::UsageError(const Error& err, std::string_view message) {
  const Command* entry = FindCommand(CommandName);
  const std::string help = entry == nullptr ? std::string() : Help(entry->Help);
  if (Is(err, flags::ErrHelp)) {
    Write(StdOut, help);
    return 0;
  }
  if (err && Flags) {
    Write(StdErr, fmt::format("corvane {}: {}\n{}", CommandName, FlagMessage(*Flags, err), help));
    return 2;
  }
  Write(StdErr, fmt::format("corvane: {}\n", err ? err.Message() : std::string(message)));
  return 2;
}

int App::Run(const Context& ctx, std::span<const std::string> args) {
  if (StdOut == nullptr) {
    return Dispatch(ctx, args);
  }
  OutputWatch watch(*StdOut);
  io::Writer* const given = StdOut;
  StdOut = &watch;
  ScopeGuard restore([this, given] { StdOut = given; });
  int status = Dispatch(ctx, args);
  // Results that did not arrive are a failure, however the command ended.
  if (Error lost = watch.Err()) {
    if (!watch.MarkReported()) {
      Write(StdErr, "corvane: " + lost.Message() + "\n");
    }
    if (status == 0) {
      status = 1;
    }
  }
  return status;
}

int App::Dispatch(const Context& ctx, std::span<const std::string> args) {
  Globals globals;
  // Flag sets hold references into globals; drop the last one before globals goes.
  ScopeGuard drop_flags([this] { Flags.reset(); });
  globals.BaseURL = Env("CORVANE_BASE_URL");
  if (!globals.BaseURL.empty()) {
    globals.BaseSource = BaseSource::kEnvironment;
  }
  globals.APIKey = Env("CORVANE_API_KEY");
  if (!globals.APIKey.empty()) {
    globals.KeySource = KeySource::kEnvironment;
  }

  flags::FlagSet top("corvane");
  globals.Register(top);
  FlagValues top_values;
  top_values.Define(top, TopLevelFlags(), nullptr);
  if (Error err = top.Parse(args)) {
    if (Is(err, flags::ErrHelp)) {
      Write(StdOut, Help(TopLevelHelp()));
      return 0;
    }
    Write(StdErr, fmt::format("corvane: {}\n{}", FlagMessage(top, err), Help(TopLevelHelp())));
    return 2;
  }
  if (top_values.Switch("version")) {
    PrintVersion();
    return 0;
  }
  const auto rest = top.Args();
  if (rest.empty()) {
    Write(StdErr, Help(TopLevelHelp()));
    return 2;
  }
  const std::string& word = rest[0];
  const auto command_args = rest.subspan(1);
  const Command* entry = FindCommand(word);
  if (entry == nullptr) {
    Write(StdErr, fmt::format("corvane: unknown command {}\n\n{}", text::Quote(word),
                              Help(TopLevelHelp())));
    return 2;
  }
  if (entry->OwnsInterrupts) {
    return Execute(*entry, ctx, globals, command_args);
  }
  auto [command_ctx, cancel] = WithCancel(ctx);
  ScopeGuard release(cancel);
  signals::Subscription interrupt = OnInterrupt(cancel);
  return Execute(*entry, command_ctx, globals, command_args);
}

int App::Execute(const Command& entry, const Context& ctx, Globals& globals,
                 std::span<const std::string> args) {
  FlagValues values;
  Invocation call{*this, globals, values, {}, {}};
  if (entry.Arguments == Arguments::kRaw) {
    call.Args.assign(args.begin(), args.end());
  } else {
    flags::FlagSet& set = MakeFlagSet(entry.Name, globals);
    values.Define(set, entry.Flags, [this](std::string_view name) { return Env(name); });
    auto [words, err] = Parse(set, args);
    if (err || (entry.Arguments == Arguments::kNone && !words.empty())) {
      return UsageError(err, fmt::format("{} takes no arguments", entry.Name));
    }
    call.Args = std::move(words);
    if (std::optional<std::string> refused = values.ReadChoices()) {
      return UsageError({}, *refused);
    }
  }
  if (entry.Check != nullptr) {
    if (std::optional<int> status = entry.Check(call)) {
      return *status;
    }
  }
  if (entry.Needs != Needs::kNothing) {
    if (std::optional<int> status = Resolve(entry, call)) {
      return *status;
    }
  }
  return entry.Run(call, ctx);
}

std::optional<int> App::Resolve(const Command& entry, Invocation& call) {
  // Not bound to interrupts: the keychain read has its own 10-second bound.
  ResolvedRun resolved = ResolveRun(*this, Context::Background(), call.Globals, entry.Needs);
  call.Run = std::move(resolved.Run);
  const Error& err = resolved.Err;
  PrintSettingsWarnings(*this, call.Run);
  if (err && !call.Run.SettingsLoaded) {
    return ReportFailure(*this, call.Run, err);
  }
  if (entry.Settled != nullptr) {
    if (std::optional<int> status = entry.Settled(call)) {
      return status;
    }
  }
  PrintProxyWarning(*this, call.Run);
  if (!err) {
    return std::nullopt;
  }
  if (Is(err, ErrNoKey) && !entry.NoKey.empty()) {
    return UsageError({}, entry.NoKey);
  }
  return ReportFailure(*this, call.Run, err);
}

}  // namespace corvane::cli
