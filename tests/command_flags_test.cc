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
#include "cli/init.h"
#include "cli/models.h"
#include "client/config/key_store.h"
#include "platform/flags.h"

namespace corvane::cli {
namespace {

// Whether text writes the flag followed by its placeholder: "--name PLACEHOLDER" or
// "-name PLACEHOLDER" (a single letter is written with one dash).
bool ShowsPlaceholder(std::string_view text, const FlagSpec& declared) {
  const std::string tail = std::string(declared.Name) + " " + PlaceholderOf(declared);
  return text.find("--" + tail) != std::string_view::npos ||
         (declared.Name.size() == 1 && text.find("-" + tail) != std::string_view::npos);
}

// Every declaration is one dispatch can define and the docs can describe: a value-taking flag
// names its value as its help text writes it, a default parses as the flag's kind, a choice's
// default is one of its choices, and a shared value names a flag declared before it.
TEST(FlagSpecTest, EveryDeclaredFlagIsConsistent) {
  struct List {
    std::string Owner;
    std::string_view Help;
    std::span<const FlagSpec> Flags;
  };
  std::vector<List> lists = {{"global", TopLevelHelp(), GlobalFlags()},
                             {"top level", TopLevelHelp(), TopLevelFlags()}};
  for (const Command& command : Commands()) {
    lists.push_back({std::string(command.Name), command.Help, command.Flags});
    if (command.Arguments == Arguments::kRaw) {
      EXPECT_TRUE(command.Flags.empty()) << command.Name << ": its words are never parsed";
    }
    EXPECT_TRUE(command.NoKey.empty() || command.Needs == Needs::kKeyedClient) << command.Name;
  }
  for (const List& list : lists) {
    std::set<std::string_view> seen;
    for (const FlagSpec& declared : list.Flags) {
      SCOPED_TRACE(list.Owner + " --" + std::string(declared.Name));
      EXPECT_TRUE(seen.insert(declared.Name).second) << "declared twice";
      for (const FlagSpec& global : GlobalFlags()) {
        EXPECT_TRUE(list.Owner == "global" || declared.Name != global.Name)
            << "shadows a global flag";
      }
      if (declared.Kind == FlagKind::kSwitch) {
        EXPECT_TRUE(declared.Placeholder.empty());
        EXPECT_TRUE(declared.Fallback.empty() || flags::ParseBool(declared.Fallback).has_value());
      } else {
        EXPECT_TRUE(ShowsPlaceholder(FillChoices(list.Help), declared))
            << "placeholder " << PlaceholderOf(declared);
      }
      if (declared.Kind == FlagKind::kNumber && !declared.Fallback.empty()) {
        EXPECT_TRUE(flags::ParseInt64(declared.Fallback).has_value()) << declared.Fallback;
      }
      if (declared.Kind == FlagKind::kChoice) {
        ASSERT_NE(declared.Accepts, nullptr);
        EXPECT_TRUE(declared.Placeholder.empty()) << "the choices name the value";
        const std::vector<std::string> choices = Choices(declared);
        EXPECT_GE(choices.size(), 2u);
        EXPECT_TRUE(declared.Fallback.empty() ||
                    std::ranges::find(choices, declared.Fallback) != choices.end())
            << declared.Fallback;
      }
      if (!declared.SameAs.empty()) {
        EXPECT_TRUE(seen.contains(declared.SameAs)) << "shares " << declared.SameAs;
      }
    }
  }
}

std::vector<Choice> ABWords() { return {{"a", 10}, {"b", 20}}; }
const ChoiceSet kAB{&ABWords};
std::vector<Choice> YesNoWords() { return {{"yes", 1}, {"no", 0}}; }
const ChoiceSet kYesNo{&YesNoWords, /*FoldCase=*/true};

// The values dispatch hands a command: defaults from the declaration (or the environment),
// parsed values by kind, and two names sharing one value where the later one wins.
TEST(FlagValuesTest, ParsedValuesByName) {
  FlagSpec on = Switch("on", "");
  on.Fallback = "true";
  const FlagSpec kSpecs[] = {
      Switch("json", ""),
      on,
      Valued(FlagKind::kNumber, "limit", "N", "", "50"),
      OneOf("sort", kAB, "", "a"),
      Valued(FlagKind::kText, "m", "ID", "").WithFallbackEnv("MODEL"),
      Valued(FlagKind::kText, "model", "ID", "").WithFallbackEnv("MODEL").WithSameAs("m"),
  };
  struct Case {
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env;
    bool JSON;
    bool On;
    std::int64_t Limit;
    std::string Sort;
    std::string Model;
    std::set<std::string> Given;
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
    for (const std::string& arg : c.Args) trace += arg + " ";
    SCOPED_TRACE(trace);
    flags::FlagSet set("t");
    FlagValues values;
    values.Define(set, kSpecs, [&c](std::string_view name) {
      auto it = c.Env.find(std::string(name));
      return it == c.Env.end() ? std::string() : it->second;
    });
    ASSERT_FALSE(set.Parse(c.Args));
    EXPECT_EQ(values.Switch("json"), c.JSON);
    EXPECT_EQ(values.Switch("on"), c.On);
    EXPECT_EQ(values.Number("limit"), c.Limit);
    EXPECT_EQ(values.Text("sort"), c.Sort);
    EXPECT_EQ(values.Text("m"), c.Model);
    EXPECT_EQ(values.Text("model"), c.Model);
    for (const FlagSpec& declared : kSpecs) {
      EXPECT_EQ(values.IsSet(declared.Name), c.Given.contains(std::string(declared.Name)))
          << declared.Name;
    }
  }
  // A number flag refuses what is not a whole number, as the parser's kind says.
  {
    flags::FlagSet set("t");
    FlagValues values;
    values.Define(set, kSpecs, nullptr);
    const std::vector<std::string> args = {"--sort", "b"};
    ASSERT_FALSE(set.Parse(args));
    EXPECT_EQ(values.ReadChoices(), std::nullopt);
    EXPECT_EQ(values.Chosen<int>("sort"), 20);
  }
  flags::FlagSet set("t");
  FlagValues values;
  values.Define(set, kSpecs, nullptr);
  const std::vector<std::string> bad = {"--limit", "many"};
  const Error err = set.Parse(bad);
  const auto* pe = As<flags::ParseError>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Kind, flags::Kind::kInt);
}

// Dispatch reads each choice before the command's own check: the first refused one, in the
// order declared, is the usage error; a fallback is read like a given word; an optional choice
// left empty is no choice; case is folded only where the set says so.
TEST(FlagValuesTest, ChoicesAreReadBeforeTheCommand) {
  const FlagSpec kSpecs[] = {
      OneOf("sort", kAB, "", "a"),
      OneOf("tor", kYesNo, ""),
  };
  struct Case {
    std::vector<std::string> Args;
    std::optional<std::string> Refused;
    std::optional<int> Sort;
    std::optional<int> Tor;
  };
  const Case cases[] = {
      {{}, std::nullopt, 10, std::nullopt},
      {{"--tor", ""}, std::nullopt, 10, std::nullopt},
      {{"--tor=YES"}, std::nullopt, 10, 1},
      {{"--tor", "No", "--sort", "b"}, std::nullopt, 20, 0},
      {{"--sort", "B"}, "--sort must be a or b", {}, {}},
      {{"--sort", ""}, "--sort must be a or b", {}, {}},
      {{"--tor", "y"}, "--tor must be yes or no", {}, {}},
      // Both refused: the one declared first is told.
      {{"--tor", "y", "--sort", "c"}, "--sort must be a or b", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    flags::FlagSet set("t");
    FlagValues values;
    values.Define(set, kSpecs, nullptr);
    ASSERT_FALSE(set.Parse(c.Args));
    EXPECT_EQ(values.ReadChoices(), c.Refused);
    if (!c.Refused) {
      EXPECT_EQ(values.Chosen<int>("sort"), c.Sort);
      EXPECT_EQ(values.Chosen<int>("tor"), c.Tor);
    }
  }
}

// The words, the usage errors and the usage lines follow from the choice sets, and are still
// the texts the program has always printed.
TEST(FlagValuesTest, ChoiceTextsFromTheirSets) {
  EXPECT_EQ(ChoiceError("tor", kTorChoices), "--tor must be yes or no");
  EXPECT_EQ(ChoiceError("key-store", kKeyStoreChoices),
            "--key-store must be keychain, file, or env");
  EXPECT_EQ(ChoiceError("sort", kSortChoices), "--sort must be id, input, output, or context");
  EXPECT_EQ(ReadChoice(kTorChoices, "YES"), 1);
  EXPECT_EQ(ReadChoice(kKeyStoreChoices, "File"), std::nullopt);
  EXPECT_EQ(ReadChoice(kSortChoices, "Input"), std::nullopt);

  // Every key store of the seam is a word of --key-store, in the seam's order.
  std::vector<std::string> stores;
  for (const config::KeyStoreKindInfo& info : config::KeyStoreKinds()) {
    stores.emplace_back(info.Name);
    EXPECT_EQ(ReadChoice(kKeyStoreChoices, info.Name), static_cast<int>(info.Kind)) << info.Name;
  }
  const FlagSpec* key_store = nullptr;
  for (const FlagSpec& declared : FindCommand("init")->Flags) {
    if (declared.Name == "key-store") key_store = &declared;
  }
  ASSERT_NE(key_store, nullptr);
  EXPECT_EQ(Choices(*key_store), stores);

  EXPECT_TRUE(HelpText(FindCommand("init")->Help, "")
                  .starts_with("Usage: corvane init [--base-url URL] [--tor yes|no] [--socks "
                               "HOST:PORT]\n"
                               "                    [--key-stdin] [--key-store "
                               "keychain|file|env]\n"));
  EXPECT_TRUE(HelpText(FindCommand("models")->Help, "")
                  .starts_with("Usage: corvane models [--filter TEXT] [--sort "
                               "id|input|output|context] [--reverse] [--json]\n"));
  EXPECT_EQ(FillChoices(FindCommand("models")->Synopsis),
            "models [--filter TEXT] [--sort id|input|output|context] [--reverse] [--json]");
}

}  // namespace
}  // namespace corvane::cli
