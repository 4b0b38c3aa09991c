#include "platform/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::flags {
namespace {

using Type = ParseError::Failure;

// A set with one flag of each kind and two names sharing one variable.
struct Fixture {
  bool JSON = false;
  std::string Model;
  std::int64_t Limit = 0;
  std::uint64_t Count = 0;
  FlagSet Set{"test"};

  Fixture() {
    Set.BoolVar(&JSON, "json", false, "");
    Set.StringVar(&Model, "m", "dflt", "");
    Set.StringVar(&Model, "model", "dflt", "");
    Set.Int64Var(&Limit, "limit", 50, "");
    Set.Uint64Var(&Count, "n", 7, "");
  }
};

// What a parse should produce: no error, help, or a ParseError of one type.
struct Want {
  enum { kOk, kHelp, kFail } outcome = kOk;
  flags::Type Type = Type::kUndefined;
  std::string Name = {};
};
Want Ok() { return {}; }
Want Help() { return {Want::kHelp, Type::kUndefined, ""}; }
Want Failure(Type t, std::string name) { return {Want::kFail, t, std::move(name)}; }

struct Case {
  std::vector<std::string> Args;
  flags::Want Want;
  std::vector<std::string> Rest = {};
  std::optional<bool> JSON = {};
  std::optional<std::string> Model = {};
  std::optional<std::int64_t> Limit = {};
  std::optional<std::uint64_t> Count = {};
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
    for (const auto& a : c.Args) {
      trace += "[" + a + "]";
    }
    SCOPED_TRACE(trace);
    Fixture f;
    Error err = f.Set.Parse(c.Args);
    switch (c.Want.outcome) {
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
        EXPECT_EQ(pe->Type, c.Want.Type) << err.Message();
        EXPECT_EQ(pe->Name, c.Want.Name);
        continue;
      }
    }
    EXPECT_EQ(std::vector<std::string>(f.Set.Args().begin(), f.Set.Args().end()), c.Rest);
    if (c.JSON) {
      EXPECT_EQ(f.JSON, *c.JSON);
    }
    if (c.Model) {
      EXPECT_EQ(f.Model, *c.Model);
    }
    if (c.Limit) {
      EXPECT_EQ(f.Limit, *c.Limit);
    }
    if (c.Count) {
      EXPECT_EQ(f.Count, *c.Count);
    }
  }
}

TEST(FlagSetTest, InvalidValueKeepsKindAndValue) {
  Fixture f;
  const std::vector<std::string> args = {"--json=yes"};
  Error err = f.Set.Parse(args);
  const auto* pe = As<ParseError>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Kind, Kind::kBool);
  EXPECT_EQ(pe->Value, "yes");
  EXPECT_EQ(err.Message(), "invalid boolean value \"yes\" for -json: invalid syntax");

  Fixture g;
  const std::vector<std::string> uargs = {"-n", "x"};
  Error uerr = g.Set.Parse(uargs);
  pe = As<ParseError>(uerr);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Kind, Kind::kUint);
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
  ASSERT_FALSE(f.Set.Parse(args));
  EXPECT_TRUE(f.Set.IsSet("limit"));
  EXPECT_FALSE(f.Set.IsSet("json"));
  EXPECT_TRUE(f.Set.LastConsumedWasTerminator());
  ASSERT_EQ(f.Set.Args().size(), 1u);

  // A "--" taken as a flag's value is still the argument consumed last.
  Fixture g;
  const std::vector<std::string> value_args = {"-m", "--", "x"};
  ASSERT_FALSE(g.Set.Parse(value_args));
  EXPECT_EQ(g.Model, "--");
  EXPECT_TRUE(g.Set.LastConsumedWasTerminator());

  Fixture h;
  const std::vector<std::string> plain = {"-json", "x"};
  ASSERT_FALSE(h.Set.Parse(plain));
  EXPECT_FALSE(h.Set.LastConsumedWasTerminator());
}

TEST(FlagSetTest, HostileInputNeitherCrashesNorHangs) {
  Fixture f;
  std::vector<std::string> args;
  for (int i = 0; i < 20000; ++i) {
    args.push_back(i % 2 ? "--json" : "--limit=0x7fff_ffff");
  }
  args.push_back(std::string(1 << 20, 'x'));
  args.push_back("--" + std::string(1 << 20, 'y'));
  ASSERT_FALSE(f.Set.Parse(args));
  EXPECT_EQ(f.Limit, 0x7fffffff);
  EXPECT_EQ(f.Set.Args().size(), 2u);

  for (const std::string& odd :
       {std::string("--\xff\xfe"), std::string("-\x1b[31m"), std::string("--a\0b", 5),
        std::string("--limit=") + std::string(100000, '9'),
        "--m=" + std::string(1 << 20, '\x80')}) {
    Fixture g;
    const std::vector<std::string> one = {odd};
    (void)g.Set.Parse(one);
  }
}

}  // namespace
}  // namespace corvane::flags
