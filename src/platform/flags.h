#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

// A command-line flag parser with the conventions of the front end:
//
//   - a flag is written with one or two dashes ("-m" and "--m" are the same flag);
//   - a value follows as the next argument ("--limit 5") or after "=" ("--limit=5");
//   - a bool flag takes no separate value but accepts an attached boolean word ("--json=0");
//   - "--" ends the flags; "-" and "" are ordinary arguments; parsing stops at the first
//     argument that is not a flag;
//   - "-h", "-help" and "--help" are a help request unless the set defines such a flag.
//
// The parser never prints and never exits: every failure is an Error, ErrHelp for a help
// request, otherwise one carrying a ParseError detail that tells the kind.
namespace corvane::flags {

// The kind of value a flag holds; the front end words its messages after it.
enum class Kind { kBool, kString, kInt, kUint, kOther };

// What a flag stores into. Set receives the text the user wrote.
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual flags::Kind Kind() const { return flags::Kind::kOther; }
};

// Returned by Parse for -h, -help or --help when no flag of that name exists.
extern const Error ErrHelp;

struct ParseError {
  enum class Failure {
    kUndefined,     // a flag the set does not define
    kMissingValue,  // a valued flag as the last argument
    kBadSyntax,     // three or more dashes, or a name starting with "="
    kInvalidValue,  // the flag's Set refused the value
  };
  Failure Type;
  std::string Name;  // the flag name without dashes (the whole argument for kBadSyntax)
  flags::Kind Kind = Kind::kOther;  // the flag's value kind (kInvalidValue only)
  std::string Value;                // the refused text (kInvalidValue only)
  Error Cause;                      // Set's error (kInvalidValue only)

  // The parser's own wording; the front end rewrites it for users.
  std::string Message() const;
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::string DefaultText;  // String() of the value when it was defined
  std::shared_ptr<flags::Value> Value;
};

// Whole-number parsing as the flags accept it: optional sign (signed only), then a "0x",
// "0o", "0b" or a bare leading "0" (octal) prefix or decimal, with "_" allowed between
// digits. Out of 64-bit range is an error.
Result<std::int64_t> ParseInt64(std::string_view s);
Result<std::uint64_t> ParseUint64(std::string_view s);
// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);

// A named set of flags. Not thread-safe. Variables passed to the *Var functions must
// outlive the set; several names may share one variable (the later setting wins).
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Defining a name twice keeps the first definition.
  void Var(std::shared_ptr<Value> value, std::string name, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void Int64Var(std::int64_t* p, std::string name, std::int64_t def, std::string usage);
  void Uint64Var(std::uint64_t* p, std::string name, std::uint64_t def, std::string usage);

  const Flag* Lookup(std::string_view name) const;
  // Every defined flag, in ascending order of name.
  const std::map<std::string, Flag, std::less<>>& All() const { return flags_; }
  // Whether the flag was set by any Parse so far.
  bool IsSet(std::string_view name) const { return set_.contains(name); }

  // Parses flags from the front of args until the first non-flag, "--" or an error. The
  // arguments left over are Args(), a view into args: the caller keeps args alive.
  Error Parse(std::span<const std::string> args);
  std::span<const std::string> Args() const { return rest_; }
  // Whether the argument consumed last by Parse was "--" (as terminator or as a value).
  bool LastConsumedWasTerminator() const { return last_was_terminator_; }

 private:
  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> set_;
  std::span<const std::string> rest_;
  bool last_was_terminator_ = false;
};

}  // namespace corvane::flags
