#include "cli/app.h"

#include <fmt/format.h>

#include <csignal>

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
  using Type = flags::ParseError::Type;
  switch (pe->type) {
    case Type::kUndefined:
      return "unknown flag " + Dashed(pe->name);
    case Type::kMissingValue:
      return Dashed(pe->name) + " needs a value";
    case Type::kBadSyntax:
      return "bad flag syntax (use --name or --name=value)";
    case Type::kInvalidValue: {
      // The typed value is not repeated: it may be a secret pasted into the wrong flag.
      std::string msg = "invalid value for " + Dashed(pe->name);
      switch (pe->kind) {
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
  flags = std::make_unique<flags::FlagSet>("corvane " + std::string(name));
  globals.Register(*flags);
  command = std::string(name);
  return *flags;
}

int App::UsageError(const Error& err, std::string_view message) {
  const Command* entry = FindCommand(command);
  const std::string help = entry == nullptr ? std::string() : Help(entry->help);
  if (Is(err, flags::ErrHelp)) {
    Write(std_out, help);
    return 0;
  }
  if (err && flags) {
    Write(std_err, fmt::format("corvane {}: {}\n{}", command, FlagMessage(*flags, err), help));
    return 2;
  }
  Write(std_err, fmt::format("corvane: {}\n", err ? err.Message() : std::string(message)));
  return 2;
}

int App::Run(const Context& ctx, std::span<const std::string> args) {
  if (std_out == nullptr) {
    return Dispatch(ctx, args);
  }
  OutputWatch watch(*std_out);
  io::Writer* const given = std_out;
  std_out = &watch;
  ScopeGuard restore([this, given] { std_out = given; });
  int status = Dispatch(ctx, args);
  // Results that did not arrive are a failure, however the command ended.
  if (Error lost = watch.err()) {
    if (!watch.MarkReported()) {
      Write(std_err, "corvane: " + lost.Message() + "\n");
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
  ScopeGuard drop_flags([this] { flags.reset(); });
  globals.base_url = Env("CORVANE_BASE_URL");
  if (!globals.base_url.empty()) {
    globals.base_source = BaseSource::kEnvironment;
  }
  globals.api_key = Env("CORVANE_API_KEY");
  if (!globals.api_key.empty()) {
    globals.key_source = KeySource::kEnvironment;
  }

  flags::FlagSet top("corvane");
  globals.Register(top);
  FlagValues top_values;
  top_values.Define(top, TopLevelFlags(), nullptr);
  if (Error err = top.Parse(args)) {
    if (Is(err, flags::ErrHelp)) {
      Write(std_out, Help(TopLevelHelp()));
      return 0;
    }
    Write(std_err, fmt::format("corvane: {}\n{}", FlagMessage(top, err), Help(TopLevelHelp())));
    return 2;
  }
  if (top_values.Switch("version")) {
    PrintVersion();
    return 0;
  }
  const auto rest = top.Args();
  if (rest.empty()) {
    Write(std_err, Help(TopLevelHelp()));
    return 2;
  }
  const std::string& word = rest[0];
  const auto command_args = rest.subspan(1);
  const Command* entry = FindCommand(word);
  if (entry == nullptr) {
    Write(std_err, fmt::format("corvane: unknown command {}\n\n{}", text::Quote(word),
                               Help(TopLevelHelp())));
    return 2;
  }
  if (entry->owns_interrupts) {
    return Execute(*entry, ctx, globals, command_args);
  }
  auto [command_ctx, cancel] = WithCancel(ctx);
  ScopeGuard release(cancel);
  signals::Subscription interrupt =
      interrupts ? interrupts(cancel) : signals::Subscription(SIGINT, cancel);
  return Execute(*entry, command_ctx, globals, command_args);
}

int App::Execute(const Command& entry, const Context& ctx, Globals& globals,
                 std::span<const std::string> args) {
  FlagValues values;
  Invocation call{*this, globals, values, {}, {}};
  if (entry.arguments == Arguments::kRaw) {
    call.args.assign(args.begin(), args.end());
  } else {
    flags::FlagSet& set = MakeFlagSet(entry.name, globals);
    values.Define(set, entry.flags, [this](std::string_view name) { return Env(name); });
    auto [words, err] = Parse(set, args);
    if (err || (entry.arguments == Arguments::kNone && !words.empty())) {
      return UsageError(err, fmt::format("{} takes no arguments", entry.name));
    }
    call.args = std::move(words);
  }
  if (entry.check != nullptr) {
    if (std::optional<int> status = entry.check(call)) {
      return *status;
    }
  }
  if (entry.needs != Needs::kNothing) {
    if (std::optional<int> status = Resolve(entry, call)) {
      return *status;
    }
  }
  return entry.run(call, ctx);
}

std::optional<int> App::Resolve(const Command& entry, Invocation& call) {
  // Not bound to interrupts: the keychain read has its own 10-second bound.
  auto [run, err] = ResolveRun(*this, Context::Background(), call.globals, entry.needs);
  call.run = std::move(run);
  PrintSettingsWarnings(*this, call.run);
  if (err && !call.run.settings_loaded) {
    return ReportFailure(*this, call.run, err);
  }
  if (entry.settled != nullptr) {
    if (std::optional<int> status = entry.settled(call)) {
      return status;
    }
  }
  PrintProxyWarning(*this, call.run);
  if (!err) {
    return std::nullopt;
  }
  if (Is(err, ErrNoKey) && !entry.no_key.empty()) {
    return UsageError({}, entry.no_key);
  }
  return ReportFailure(*this, call.run, err);
}

}  // namespace corvane::cli
