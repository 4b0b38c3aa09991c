#include "platform/flags.h"

#include <fmt/format.h>

#include <utility>

#include "platform/text.h"

namespace corvane::flags {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

const Error ErrInvalidSyntax = Error::New("invalid syntax");
const Error ErrOutOfRange = Error::New("value out of range");

Error Fault(ParseError::Failure type, std::string name) {
  return Error::From(ParseError{type, std::move(name), Kind::kOther, {}, {}});
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit), as in integer
// literals of the source language the conventions come from: "1_000", "0x_ff" and "0_7"
// pass, "_1", "1__0" and "1_" do not.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view text) override {
    auto b = ParseBool(text);
    if (!b) {
      return b.error();
    }
    *p_ = *b;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  flags::Kind Kind() const override { return flags::Kind::kBool; }

 private:
  bool* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }
  flags::Kind Kind() const override { return flags::Kind::kString; }

 private:
  std::string* p_;
};

// A whole-number flag: its text is read by Parse and shown in decimal.
template <class T, Result<T> (*Parse)(std::string_view), Kind kKind>
class NumberValue : public Value {
 public:
  explicit NumberValue(T* p) : p_(p) {}
  Error Set(std::string_view text) override {
    auto n = Parse(text);
    if (!n) {
      return n.error();
    }
    *p_ = *n;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  flags::Kind Kind() const override { return kKind; }

 private:
  T* p_;
};

using Int64Value = NumberValue<std::int64_t, ParseInt64, Kind::kInt>;
using Uint64Value = NumberValue<std::uint64_t, ParseUint64, Kind::kUint>;

}  // namespace

Result<std::uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) {
    return Fail(ErrInvalidSyntax);
  }
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return Fail(ErrInvalidSyntax);
    }
    if (d >= base) {
      return Fail(ErrInvalidSyntax);
    }
    if (n > (UINT64_MAX - d) / base) {
      return Fail(ErrOutOfRange);
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(whole)) {
    return Fail(ErrInvalidSyntax);
  }
  return n;
}

Result<std::int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) {
    return Fail(ErrInvalidSyntax);
  }
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = ParseUint64(s);
  if (!un) {
    return Fail(un.error());
  }
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if ((!neg && *un >= kCutoff) || (neg && *un > kCutoff)) {
    return Fail(ErrOutOfRange);
  }
  if (neg) {
    // -2^63 has no positive counterpart; negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~*un + 1);
  }
  return static_cast<std::int64_t>(*un);
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      return false;
    }
  }
  return Fail(ErrInvalidSyntax);
}

std::string ParseError::Message() const {
  switch (Type) {
    case Failure::kUndefined:
      return "flag provided but not defined: -" + Name;
    case Failure::kMissingValue:
      return "flag needs an argument: -" + Name;
    case Failure::kBadSyntax:
      return "bad flag syntax: " + Name;
    case Failure::kInvalidValue:
      if (Kind == Kind::kBool) {
        return fmt::format("invalid boolean value {} for -{}: {}", text::Quote(Value), Name,
                           Cause.Message());
      }
      return fmt::format("invalid value {} for flag -{}: {}", text::Quote(Value), Name,
                         Cause.Message());
  }
  return "flag: parse error";
}

void FlagSet::Var(std::shared_ptr<Value> value, std::string name, std::string usage) {
  if (flags_.contains(name)) {
    return;
  }
  Flag f{name, std::move(usage), value->String(), std::move(value)};
  flags_.emplace(std::move(name), std::move(f));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Var(std::make_shared<BoolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  Var(std::make_shared<StringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Int64Var(std::int64_t* p, std::string name, std::int64_t def, std::string usage) {
  *p = def;
  Var(std::make_shared<Int64Value>(p), std::move(name), std::move(usage));
}

void FlagSet::Uint64Var(std::uint64_t* p, std::string name, std::uint64_t def, std::string usage) {
  *p = def;
  Var(std::make_shared<Uint64Value>(p), std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

Error FlagSet::Parse(std::span<const std::string> args) {
  last_was_terminator_ = false;
  while (!args.empty()) {
    const std::string& s = args[0];
    if (s.size() < 2 || s[0] != '-') {
      break;  // a positional argument ("-" and "" included)
    }
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        args = args.subspan(1);
        last_was_terminator_ = true;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      rest_ = args;
      return Fault(ParseError::Failure::kBadSyntax, s);
    }
    args = args.subspan(1);
    last_was_terminator_ = false;

    bool has_value = false;
    std::string_view value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* flag = Lookup(name);
    if (flag == nullptr) {
      rest_ = args;
      if (name == "help" || name == "h") {
        return ErrHelp;
      }
      return Fault(ParseError::Failure::kUndefined, std::string(name));
    }
    Value& v = *flag->Value;
    if (v.Kind() == Kind::kBool) {
      if (!has_value) {
        value = "true";
      }
    } else if (!has_value) {
      if (args.empty()) {
        rest_ = args;
        return Fault(ParseError::Failure::kMissingValue, std::string(name));
      }
      value = args[0];
      // A value of "--" still counts as the argument consumed last.
      last_was_terminator_ = args[0] == "--";
      args = args.subspan(1);
      has_value = true;
    }
    if (Error err = v.Set(value)) {
      rest_ = args;
      return Error::From(ParseError{ParseError::Failure::kInvalidValue, std::string(name), v.Kind(),
                                    std::string(value), err},
                         err);
    }
    set_.emplace(name);
  }
  rest_ = args;
  return {};
}

}  // namespace corvane::flags
