#include "platform/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::flags {
namespace {

using Type = ParseError::Type;

// A set with one flag of each kind and two names sharing one variable.
struct Fixture {
  bool json = false;
  std::string model;
  std::int64_t limit = 0;
  std::uint64_t count = 0;
  FlagSet set{"test"};

  Fixture() {
    set.BoolVar(&json, "json", false, "");
    set.StringVar(&model, "m", "dflt", "");
    set.StringVar(&model, "model", "dflt", "");
    set.Int64Var(&limit, "limit", 50, "");
    set.Uint64Var(&count, "n", 7, "");
  }
};

// What a parse should produce: no error, help, or a ParseError of one type.
struct Want {
  enum { kOk, kHelp, kFail } outcome = kOk;
  Type type = Type::kUndefined;
  std::string name = {};
};
Want Ok() { return {}; }
Want Help() { return {Want::kHelp, Type::kUndefined, ""}; }
Want Failure(Type t, std::string name) { return {Want::kFail, t, std::move(name)}; }

struct Case {
  std::vector<std::string> args;
  Want want;
  std::vector<std::string> rest = {};
  std::optional<bool> json = {};
  std::optional<std::string> model = {};
  std::optional<std::int64_t> limit = {};
  std::optional<std::uint64_t> count = {};
};

TEST(FlagSetTest, Table) {
  const Case cases[] = {
      // Dashes, values, bool words.
      {{"-json", "--limit", "5", "-m=x"}, Ok(), {}, true, "x", 5, {}},
      {{"--json=false"}, Ok(), {}, false},
      {{"--json=0", "--json=T"}, Ok(), {}, true},
      {{"--json=FALSE"}, Ok(), {}, false},
      {{"--json", "false"}, Ok(), {"false"}, true},
      {{"-m", "-x"}, Ok(), {}, {}, "-x"},
      {{"-m", ""}, Ok(), {}, {}, ""},
      {{"-m="}, Ok(), {}, {}, ""},
      {{"--model=a=b"}, Ok(), {}, {}, "a=b"},
      {{"-m", "A", "--model", "B"}, Ok(), {}, {}, "B"},
      {{}, Ok(), {}, false, "dflt", 50, 7},
      // Parsing stops at the first positional, at "--", and leaves "-" and "" alone.
      {{"hello", "-json"}, Ok(), {"hello", "-json"}, false},
      {{"-json", "--", "-m", "x"}, Ok(), {"-m", "x"}, true, "dflt"},
      {{"-", "-json"}, Ok(), {"-", "-json"}, false},
      {{"", "-json"}, Ok(), {"", "-json"}, false},
      // Whole numbers as ParseInt(s, 0, 64) reads them.
      {{"--limit=0x1F"}, Ok(), {}, {}, {}, 31},
      {{"--limit=0o17"}, Ok(), {}, {}, {}, 15},
      {{"--limit=017"}, Ok(), {}, {}, {}, 15},
      {{"--limit=0b101"}, Ok(), {}, {}, {}, 5},
      {{"--limit=-0x_ff"}, Ok(), {}, {}, {}, -255},
      {{"--limit=1_000"}, Ok(), {}, {}, {}, 1000},
      {{"--limit=+7"}, Ok(), {}, {}, {}, 7},
      {{"--limit=0"}, Ok(), {}, {}, {}, 0},
      {{"--limit=9223372036854775807"}, Ok(), {}, {}, {}, INT64_MAX},
      {{"--limit=-9223372036854775808"}, Ok(), {}, {}, {}, INT64_MIN},
      {{"-n", "18446744073709551615"}, Ok(), {}, {}, {}, {}, UINT64_MAX},
      {{"--limit=9223372036854775808"}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit=-9223372036854775809"}, Failure(Type::kInvalidValue, "limit")},
      {{"-n", "18446744073709551616"}, Failure(Type::kInvalidValue, "n")},
      {{"-n", "-1"}, Failure(Type::kInvalidValue, "n")},
      {{"--limit", "x"}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit="}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit=1_"}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit=_1"}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit=1__0"}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit=0x"}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit=08"}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit=0b2"}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit=1.5"}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit= 1"}, Failure(Type::kInvalidValue, "limit")},
      {{"--limit=-"}, Failure(Type::kInvalidValue, "limit")},
      // Bool flags accept only boolean words when a value is attached.
      {{"--json=yes"}, Failure(Type::kInvalidValue, "json")},
      {{"--json="}, Failure(Type::kInvalidValue, "json")},
      // Missing values, unknown flags, bad syntax, help.
      {{"-m"}, Failure(Type::kMissingValue, "m")},
      {{"--json", "--limit"}, Failure(Type::kMissingValue, "limit")},
      {{"--version"}, Failure(Type::kUndefined, "version")},
      {{"-x=1"}, Failure(Type::kUndefined, "x")},
      {{"---json"}, Failure(Type::kBadSyntax, "---json")},
      {{"---"}, Failure(Type::kBadSyntax, "---")},
      {{"-=x"}, Failure(Type::kBadSyntax, "-=x")},
      {{"--=x"}, Failure(Type::kBadSyntax, "--=x")},
      {{"-h"}, Help()},
      {{"-help"}, Help()},
      {{"--help"}, Help()},
      {{"--help=1"}, Help()},
      {{"--HELP"}, Failure(Type::kUndefined, "HELP")},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) {
      trace += "[" + a + "]";
    }
    SCOPED_TRACE(trace);
    Fixture f;
    Error err = f.set.Parse(c.args);
    switch (c.want.outcome) {
      case Want::kOk:
        ASSERT_FALSE(err) << err.Message();
        break;
      case Want::kHelp:
        EXPECT_TRUE(Is(err, ErrHelp)) << err.Message();
        continue;
      case Want::kFail: {
        ASSERT_TRUE(err);
        const auto* pe = As<ParseError>(err);
        ASSERT_NE(pe, nullptr) << err.Message();
        EXPECT_EQ(pe->type, c.want.type) << err.Message();
        EXPECT_EQ(pe->name, c.want.name);
        continue;
      }
    }
    EXPECT_EQ(std::vector<std::string>(f.set.Args().begin(), f.set.Args().end()), c.rest);
    if (c.json) {
      EXPECT_EQ(f.json, *c.json);
    }
    if (c.model) {
      EXPECT_EQ(f.model, *c.model);
    }
    if (c.limit) {
      EXPECT_EQ(f.limit, *c.limit);
    }
    if (c.count) {
      EXPECT_EQ(f.count, *c.count);
    }
  }
}

TEST(FlagSetTest, InvalidValueKeepsKindAndValue) {
  Fixture f;
  const std::vector<std::string> args = {"--json=yes"};
  Error err = f.set.Parse(args);
  const auto* pe = As<ParseError>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->kind, Kind::kBool);
  EXPECT_EQ(pe->value, "yes");
  EXPECT_EQ(err.Message(), "invalid boolean value \"yes\" for -json: invalid syntax");

  Fixture g;
  const std::vector<std::string> uargs = {"-n", "x"};
  Error uerr = g.set.Parse(uargs);
  pe = As<ParseError>(uerr);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->kind, Kind::kUint);
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool help = false;
  FlagSet set("x");
  set.BoolVar(&help, "h", false, "");
  const std::vector<std::string> args = {"-h"};
  EXPECT_FALSE(set.Parse(args));
  EXPECT_TRUE(help);
}

TEST(FlagSetTest, RecordsWhatWasSetAndTheTerminator) {
  Fixture f;
  const std::vector<std::string> args = {"--limit", "0", "--", "x"};
  ASSERT_FALSE(f.set.Parse(args));
  EXPECT_TRUE(f.set.IsSet("limit"));
  EXPECT_FALSE(f.set.IsSet("json"));
  EXPECT_TRUE(f.set.LastConsumedWasTerminator());
  ASSERT_EQ(f.set.Args().size(), 1u);

  // A "--" taken as a flag's value is still the argument consumed last.
  Fixture g;
  const std::vector<std::string> value_args = {"-m", "--", "x"};
  ASSERT_FALSE(g.set.Parse(value_args));
  EXPECT_EQ(g.model, "--");
  EXPECT_TRUE(g.set.LastConsumedWasTerminator());

  Fixture h;
  const std::vector<std::string> plain = {"-json", "x"};
  ASSERT_FALSE(h.set.Parse(plain));
  EXPECT_FALSE(h.set.LastConsumedWasTerminator());
}

TEST(FlagSetTest, HostileInputNeitherCrashesNorHangs) {
  Fixture f;
  std::vector<std::string> args;
  for (int i = 0; i < 20000; ++i) {
    args.push_back(i % 2 ? "--json" : "--limit=0x7fff_ffff");
  }
  args.push_back(std::string(1 << 20, 'x'));
  args.push_back("--" + std::string(1 << 20, 'y'));
  ASSERT_FALSE(f.set.Parse(args));
  EXPECT_EQ(f.limit, 0x7fffffff);
  EXPECT_EQ(f.set.Args().size(), 2u);

  for (const std::string& odd :
       {std::string("--\xff\xfe"), std::string("-\x1b[31m"), std::string("--a\0b", 5),
        std::string("--limit=") + std::string(100000, '9'), "--m=" + std::string(1 << 20, '\x80')}) {
    Fixture g;
    const std::vector<std::string> one = {odd};
    (void)g.set.Parse(one);
  }
}

}  // namespace
}  // namespace corvane::flags
