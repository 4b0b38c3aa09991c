#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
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
  kChoice,  // one word of a ChoiceSet; dispatch reads it, and the command gets its value
  kFile,    // a file name
};

// One word a kChoice flag accepts, and the value the command receives for it (an enumerator
// cast to int).
struct Choice {
  std::string_view Word;
  int Value = 0;
};

// What a kChoice flag accepts: the one place its words are listed. Dispatch reads the given
// text against it before the command's own check, so that the command receives the value and
// never parses the text again; the help texts ({{choices NAME}}), the manual and the
// completions list the same words.
struct ChoiceSet {
  // The words in the order the help names them. A function, so that a list kept by a lower
  // layer (the key stores) is read where it is kept.
  std::vector<Choice> (*Words)() = nullptr;
  // Whether the text is lower-cased (text::ToLower) before it is compared: "YES" is yes.
  bool FoldCase = false;
};

// The value of the word text names in choices, or nothing.
std::optional<int> ReadChoice(const ChoiceSet& choices, std::string_view text);

// The usage error for a value of the flag name that choices refuse: "--tor must be yes or no",
// "--sort must be id, input, output, or context".
std::string ChoiceError(std::string_view name, const ChoiceSet& choices);

// One flag of a command, or a global one.
struct FlagSpec {
  std::string_view Name;  // without dashes: "sort", "m" (one letter is written -m)
  FlagKind Kind = FlagKind::kSwitch;
  // The value's name as the help texts write it ("URL", "N", "HOST:PORT"); empty for kSwitch
  // and for kChoice, whose words name it (PlaceholderOf).
  std::string_view Placeholder;
  // kChoice only: the words it accepts.
  const ChoiceSet* Accepts = nullptr;
  std::string_view Usage;  // one line for the manual; a `word` in backquotes names the value
  // The value when the flag is not given, as text: "" is empty text, false or 0. A kChoice
  // flag with no fallback is optional: empty text is no choice.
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

// A flag that takes one of choices' words, fallback when not given.
constexpr FlagSpec OneOf(std::string_view name, const ChoiceSet& choices, std::string_view usage,
                         std::string_view fallback = {}) {
  FlagSpec out;
  out.Name = name;
  out.Kind = FlagKind::kChoice;
  out.Accepts = &choices;
  out.Usage = usage;
  out.Fallback = fallback;
  return out;
}

// The words of a kChoice flag, in order; empty for other kinds.
std::vector<std::string> Choices(const FlagSpec& declared);

// The value's name as the help texts write it: the placeholder, or a choice's words joined by
// "|" ("yes|no").
std::string PlaceholderOf(const FlagSpec& declared);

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
  // through env). set must outlive every IsSet call, and specs this object.
  void Define(flags::FlagSet& set, std::span<const FlagSpec> specs, const EnvLookup& env);

  bool Switch(std::string_view name) const;
  const std::string& Text(std::string_view name) const;
  std::int64_t Number(std::string_view name) const;
  // The value of a kChoice flag's word, as T; nothing for an optional one left empty. Only
  // after ReadChoices has accepted every choice.
  template <class T>
  std::optional<T> Chosen(std::string_view name) const {
    const Slot& slot = Find(name);
    return slot.Chosen ? std::optional<T>(static_cast<T>(*slot.Chosen)) : std::nullopt;
  }
  // Reads every kChoice flag's text against its words, in the order declared: the usage error
  // of the first that names none, else nothing.
  std::optional<std::string> ReadChoices();
  // Whether the flag, or one sharing its value, was given on the command line.
  bool IsSet(std::string_view name) const;

 private:
  struct Slot {
    bool On = false;
    std::string Text;
    std::int64_t Number = 0;
    std::vector<std::string> Names;  // every name that stores here
    const FlagSpec* Declared = nullptr;  // the first declaration that stores here
    std::optional<int> Chosen;           // kChoice: the value ReadChoices read
  };
  const Slot& Find(std::string_view name) const;

  std::deque<Slot> slots_;  // a deque: the set holds pointers to the members
  std::map<std::string, Slot*, std::less<>> by_name_;
  const flags::FlagSet* set_ = nullptr;
};

}  // namespace corvane::cli
