#include "cli/command_flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/globals.h"
#include "cli/help.h"
#include "platform/flags.h"

namespace corvane::cli {
namespace {

// Whether text writes the flag followed by its placeholder: "--name PLACEHOLDER" or
// "-name PLACEHOLDER" (a single letter is written with one dash).
bool ShowsPlaceholder(std::string_view text, const FlagSpec& declared) {
  const std::string tail = std::string(declared.name) + " " + std::string(declared.placeholder);
  return text.find("--" + tail) != std::string_view::npos ||
         (declared.name.size() == 1 && text.find("-" + tail) != std::string_view::npos);
}

// Every declaration is one dispatch can define and the docs can describe: a value-taking flag
// names its value as its help text writes it, a default parses as the flag's kind, a choice's
// default is one of its choices, and a shared value names a flag declared before it.
TEST(FlagSpecTest, EveryDeclaredFlagIsConsistent) {
  struct List {
    std::string owner;
    std::string_view help;
    std::span<const FlagSpec> flags;
  };
  std::vector<List> lists = {{"global", TopLevelHelp(), GlobalFlags()},
                             {"top level", TopLevelHelp(), TopLevelFlags()}};
  for (const Command& command : Commands()) {
    lists.push_back({std::string(command.name), command.help, command.flags});
    if (command.arguments == Arguments::kRaw) {
      EXPECT_TRUE(command.flags.empty()) << command.name << ": its words are never parsed";
    }
    EXPECT_TRUE(command.no_key.empty() || command.needs == Needs::kKeyedClient) << command.name;
  }
  for (const List& list : lists) {
    std::set<std::string_view> seen;
    for (const FlagSpec& declared : list.flags) {
      SCOPED_TRACE(list.owner + " --" + std::string(declared.name));
      EXPECT_TRUE(seen.insert(declared.name).second) << "declared twice";
      for (const FlagSpec& global : GlobalFlags()) {
        EXPECT_TRUE(list.owner == "global" || declared.name != global.name) << "shadows a global flag";
      }
      if (declared.kind == FlagKind::kSwitch) {
        EXPECT_TRUE(declared.placeholder.empty());
        EXPECT_TRUE(declared.fallback.empty() || flags::ParseBool(declared.fallback).has_value());
      } else {
        EXPECT_TRUE(ShowsPlaceholder(list.help, declared)) << "placeholder " << declared.placeholder;
      }
      if (declared.kind == FlagKind::kNumber && !declared.fallback.empty()) {
        EXPECT_TRUE(flags::ParseInt64(declared.fallback).has_value()) << declared.fallback;
      }
      if (declared.kind == FlagKind::kChoice) {
        const std::vector<std::string> choices = Choices(declared);
        EXPECT_GE(choices.size(), 2u);
        EXPECT_TRUE(declared.fallback.empty() ||
                    std::ranges::find(choices, declared.fallback) != choices.end())
            << declared.fallback;
      }
      if (!declared.same_as.empty()) {
        EXPECT_TRUE(seen.contains(declared.same_as)) << "shares " << declared.same_as;
      }
    }
  }
}

// The values dispatch hands a command: defaults from the declaration (or the environment),
// parsed values by kind, and two names sharing one value where the later one wins.
TEST(FlagValuesTest, ParsedValuesByName) {
  FlagSpec on = Switch("on", "");
  on.fallback = "true";
  const FlagSpec kSpecs[] = {
      Switch("json", ""),
      on,
      Valued(FlagKind::kNumber, "limit", "N", "", "50"),
      Valued(FlagKind::kChoice, "sort", "a|b", "", "a"),
      Valued(FlagKind::kText, "m", "ID", "").FallbackEnv("MODEL"),
      Valued(FlagKind::kText, "model", "ID", "").FallbackEnv("MODEL").SameAs("m"),
  };
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool json;
    bool on;
    std::int64_t limit;
    std::string sort;
    std::string model;
    std::set<std::string> given;
  };
  const Case cases[] = {
      {{}, {}, false, true, 50, "a", "", {}},
      {{}, {{"MODEL", "env/model"}}, false, true, 50, "a", "env/model", {}},
      {{"--json", "--on=false", "--limit", "7", "--sort=b"},
       {},
       true,
       false,
       7,
       "b",
       "",
       {"json", "on", "limit", "sort"}},
      // Either name sets the shared value, the later one wins, and both count as given.
      {{"-m", "x", "--model", "y"}, {{"MODEL", "e"}}, false, true, 50, "a", "y", {"m", "model"}},
      {{"--model", "y", "-m", "x"}, {}, false, true, 50, "a", "x", {"m", "model"}},
      {{"--model", ""}, {{"MODEL", "e"}}, false, true, 50, "a", "", {"m", "model"}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    flags::FlagSet set("t");
    FlagValues values;
    values.Define(set, kSpecs, [&c](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    });
    ASSERT_FALSE(set.Parse(c.args));
    EXPECT_EQ(values.Switch("json"), c.json);
    EXPECT_EQ(values.Switch("on"), c.on);
    EXPECT_EQ(values.Number("limit"), c.limit);
    EXPECT_EQ(values.Text("sort"), c.sort);
    EXPECT_EQ(values.Text("m"), c.model);
    EXPECT_EQ(values.Text("model"), c.model);
    for (const FlagSpec& declared : kSpecs) {
      EXPECT_EQ(values.IsSet(declared.name), c.given.contains(std::string(declared.name))) << declared.name;
    }
  }
  // A number flag refuses what is not a whole number, as the parser's kind says.
  flags::FlagSet set("t");
  FlagValues values;
  values.Define(set, kSpecs, nullptr);
  const std::vector<std::string> bad = {"--limit", "many"};
  const Error err = set.Parse(bad);
  const auto* pe = As<flags::ParseError>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->kind, flags::Kind::kInt);
}

}  // namespace
}  // namespace corvane::cli
