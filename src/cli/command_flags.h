#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags.h"

// The flags of the command line as data: each command declares its own in the command table,
// dispatch defines them on the command's flag set, the command reads the parsed values by
// name, and the manual page and the completions are written from the same declarations.
namespace corvane::cli {

// What a flag's value is: how it is parsed, and how the manual and the completions offer it.
enum class FlagKind {
  kSwitch,  // no value of its own: --json, or --json=false
  kText,    // free text
  kNumber,  // a whole number (64-bit, signed); a wrong one is a usage error
  kChoice,  // one word of a fixed set, named by the placeholder as "a|b|c"; the command checks it
  kFile,    // a file name
};

// One flag of a command, or a global one.
struct FlagSpec {
  std::string_view Name;  // without dashes: "sort", "m" (one letter is written -m)
  FlagKind Kind = FlagKind::kSwitch;
  // The value's name as the help texts write it ("URL", "N", "HOST:PORT"); for kChoice the
  // choices joined by "|"; empty for kSwitch.
  std::string_view Placeholder;
  std::string_view Usage;  // one line for the manual; a `word` in backquotes names the value
  // The value when the flag is not given, as text: "" is empty text, false or 0.
  std::string_view Fallback;
  // When not empty, the environment variable whose value is the default in place of fallback.
  std::string_view FallbackEnv;
  // When not empty, the name of another flag of the same list whose value this one shares:
  // whichever of the two is given last wins.
  std::string_view SameAs;

  // This flag with its default from the environment variable var.
  constexpr FlagSpec WithFallbackEnv(std::string_view var) const {
    FlagSpec out = *this;
    out.FallbackEnv = var;
    return out;
  }
  // This flag sharing its value with the flag named other.
  constexpr FlagSpec WithSameAs(std::string_view other) const {
    FlagSpec out = *this;
    out.SameAs = other;
    return out;
  }
};

// A flag without a value, off unless given.
constexpr FlagSpec Switch(std::string_view name, std::string_view usage) {
  FlagSpec out;
  out.Name = name;
  out.Usage = usage;
  return out;
}

// A flag with a value of kind (not kSwitch), fallback when not given.
constexpr FlagSpec Valued(FlagKind kind, std::string_view name, std::string_view placeholder,
                          std::string_view usage, std::string_view fallback = {}) {
  FlagSpec out;
  out.Name = name;
  out.Kind = kind;
  out.Placeholder = placeholder;
  out.Usage = usage;
  out.Fallback = fallback;
  return out;
}

// The choices of a kChoice flag, from its placeholder.
std::vector<std::string> Choices(const FlagSpec& declared);

// The values of one flag set's declared flags, after parsing. Declared names only: reading a
// name that was not declared is a programming error and aborts. Not copyable: the flag set
// keeps pointers into it.
class FlagValues {
 public:
  using EnvLookup = std::function<std::string(std::string_view)>;

  FlagValues() = default;
  FlagValues(const FlagValues&) = delete;
  FlagValues& operator=(const FlagValues&) = delete;

  // Defines specs on set, storing into this object, with their defaults (fallback_env read
  // through env). set must outlive every IsSet call.
  void Define(flags::FlagSet& set, std::span<const FlagSpec> specs, const EnvLookup& env);

  bool Switch(std::string_view name) const;
  const std::string& Text(std::string_view name) const;
  std::int64_t Number(std::string_view name) const;
  // Whether the flag, or one sharing its value, was given on the command line.
  bool IsSet(std::string_view name) const;

 private:
  struct Slot {
    bool On = false;
    std::string Text;
    std::int64_t Number = 0;
    std::vector<std::string> Names;  // every name that stores here
  };
  const Slot& Find(std::string_view name) const;

  std::deque<Slot> slots_;  // a deque: the set holds pointers to the members
  std::map<std::string, Slot*, std::less<>> by_name_;
  const flags::FlagSet* set_ = nullptr;
};

}  // namespace corvane::cli
