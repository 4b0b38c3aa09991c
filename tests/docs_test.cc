#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_info.h"
#include "cli/command_table.h"
#include "cli/docs/completion.h"
#include "cli/docs/doc_model.h"
#include "cli/docs/man_page.h"
#include "cli/help.h"
#include "platform/os.h"
#include "temp_dir.h"
#include "testing/run_binary.h"

namespace corvane::cli::docs {
namespace {

using corvane::testing::RunBinary;
using corvane::testing::RunOptions;

const ProgramDoc& Program() {
  static const ProgramDoc program = CollectProgramDoc(BuildDefaultBaseURL(), BuildVersion());
  return program;
}

const CommandDoc* FindCommand(std::string_view name) {
  for (const CommandDoc& c : Program().Commands) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

const FlagDoc* FindFlag(const std::vector<FlagDoc>& flags, std::string_view name) {
  auto it = std::ranges::find(flags, name, &FlagDoc::Name);
  return it == flags.end() ? nullptr : &*it;
}

TEST(DocModelTest, CommandsAndHelpTextsAreThoseTheBinaryPrints) {
  std::vector<std::string> names;
  for (const CommandDoc& c : Program().Commands) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"init", "doctor", "models", "chat", "key", "proxy",
                                             "balance", "usage", "version", "help"}));
  std::set<std::string> table_names;
  for (const Command& command : Commands()) table_names.emplace(command.Name);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), table_names);
  for (const CommandDoc& c : Program().Commands) {
    EXPECT_EQ(c.Help, HelpText(cli::FindCommand(c.Name)->Help, BuildDefaultBaseURL())) << c.Name;
    EXPECT_FALSE(c.Summary.empty()) << c.Name;
  }
  EXPECT_EQ(Program().Help, HelpText(TopLevelHelp(), BuildDefaultBaseURL()));
  EXPECT_EQ(Program().Title, "client for the corvane API (beta)");
  EXPECT_EQ(FindCommand("help")->Topics, names);
}

TEST(DocModelTest, FlagsCarryTheirValueKinds) {
  struct Case {
    std::string Command;  // "" before the command
    std::string Flag;
    ValueKind Kind;
    std::string Placeholder;
    std::vector<std::string> Choices;
  };
  const Case cases[] = {
      {"models",
       "sort",
       ValueKind::kChoice,
       "id|input|output|context",
       {"id", "input", "output", "context"}},
      {"init", "tor", ValueKind::kChoice, "yes|no", {"yes", "no"}},
      {"init", "key-store", ValueKind::kChoice, "keychain|file|env", {"keychain", "file", "env"}},
      {"init", "socks", ValueKind::kText, "HOST:PORT", {}},
      {"chat", "m", ValueKind::kText, "ID", {}},
      {"chat", "model", ValueKind::kText, "ID", {}},
      {"chat", "max-tokens", ValueKind::kText, "N", {}},
      {"chat", "sealed", ValueKind::kNone, "", {}},
      {"proxy", "listen", ValueKind::kText, "127.0.0.1:PORT", {}},
      {"usage", "from", ValueKind::kText, "DAY", {}},
      // The global flags, after the command and before it.
      {"balance", "base-url", ValueKind::kText, "URL", {}},
      {"doctor", "key-stdin", ValueKind::kNone, "", {}},
      {"", "base-url", ValueKind::kText, "URL", {}},
      {"", "version", ValueKind::kNone, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Command + " --" + c.Flag);
    const auto& flags = c.Command.empty() ? Program().Flags : FindCommand(c.Command)->Flags;
    const FlagDoc* flag = FindFlag(flags, c.Flag);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->Value, c.Kind);
    EXPECT_EQ(flag->Placeholder, c.Placeholder);
    EXPECT_EQ(flag->Choices, c.Choices);
  }
  // --version belongs to the top level only; every command answers --help.
  for (const CommandDoc& c : Program().Commands) {
    EXPECT_EQ(FindFlag(c.Flags, "version"), nullptr) << c.Name;
    if (c.Name != "help") {
      EXPECT_NE(FindFlag(c.Flags, "help"), nullptr) << c.Name;
    }
  }
}

// The manual and the completions, made from the declared flags, are byte for byte those the
// program made when the docs still learnt each flag by running its command with --help: the
// files under tests/data/docs were written then, for the address, version and date below. A
// change to a command, a flag or a help text changes them on purpose: run this test with
// CORVANE_WRITE_DOCS=DIR to have it write its output to DIR, review the difference, and copy
// the files over.
TEST(DocModelTest, ManPageAndCompletionsAreTheSavedOnes) {
  const ProgramDoc program = CollectProgramDoc("https://gateway.example/v1", "0123abcd");
  struct Case {
    std::string File;
    std::string Text;
  };
  const Case cases[] = {
      {"corvane.1", ManPage(program, "2026-01-01")},
      {"corvane.bash", BashCompletion(program)},
      {"_corvane", ZshCompletion(program)},
      {"corvane.fish", FishCompletion(program)},
  };
  const char* write_to = std::getenv("CORVANE_WRITE_DOCS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    if (write_to != nullptr && *write_to != '\0') {
      std::ofstream(std::string(write_to) + "/" + c.File, std::ios::binary) << c.Text;
    }
    const std::string path = std::string(CORVANE_TESTDATA_DIR) + "/docs/" + c.File;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "test data " << path << " not found";
    std::ostringstream saved;
    saved << in.rdbuf();
    EXPECT_EQ(c.Text, saved.str());
  }
}

TEST(ManPageTest, RoffTextPrintsEveryCharacterAsItself) {
  EXPECT_EQ(RoffText("--sort id|input"), "\\-\\-sort id|input");
  EXPECT_EQ(RoffText(".onion"), "\\&.onion");
  EXPECT_EQ(RoffText("'quoted' `corvane` a\\b ~/x ^"),
            "\\(aqquoted\\(aq \\(gacorvane\\(ga a\\eb \\(ti/x \\(ha");
}

// Flags that take a file complete file names in each real shell. No flag of the program takes
// a file yet, so this runs on a small model with one.
TEST(CompletionTest, FileFlagsCompleteFileNames) {
  if (corvane::os::kSystem == corvane::os::System::kWindows) {
    GTEST_SKIP() << "the completion scripts are for bash, zsh and fish, which a Windows build "
                    "cannot run; the Linux build runs them";
  }
  ProgramDoc program;
  program.Name = "corvane";
  CommandDoc save;
  save.Name = "save";
  save.Summary = "save a transcript";
  FlagDoc out;
  out.Name = "out";
  out.Usage = "transcript file";
  out.Value = ValueKind::kFile;
  out.Placeholder = "FILE";
  save.Flags = {out};
  program.Commands = {save};

  TempDir dir;
  dir.WriteFile("notes.md", "");
  dir.WriteFile("notes.txt", "");
  dir.WriteFile("other", "");
  const std::string scripts = dir.MakeDir("scripts");
  std::ofstream(scripts + "/corvane.bash") << BashCompletion(program);
  std::ofstream(scripts + "/_corvane") << ZshCompletion(program);
  std::ofstream(scripts + "/corvane.fish") << FishCompletion(program);

  const std::string line = "corvane save --out no";
  const std::string cd = "cd '" + dir.Path() + "' && ";
  struct Shell {
    std::string Name;
    std::string Command;
  };
  const Shell shells[] = {
      {"bash", cd + "source scripts/corvane.bash; COMP_WORDS=(corvane save --out no); "
                    "COMP_CWORD=3; _corvane; printf '%s\\n' \"${COMPREPLY[@]}\""},
      {"zsh", cd + "zsh -f " + CORVANE_SOURCE_DIR + "/tests/packaging/zsh_complete.zsh scripts '" +
                  line + "'"},
      {"fish", cd + "fish --no-config -c 'source scripts/corvane.fish; complete -C \"" + line +
                   "\"' | cut -f1"},
  };
  for (const Shell& shell : shells) {
    SCOPED_TRACE(shell.Name);
    RunOptions options;
    options.Args = {"--norc", "--noprofile", "-c", shell.Command};
    options.InheritEnv = true;
    auto result = RunBinary("/bin/bash", options);
    ASSERT_EQ(result.Status, 0) << result.Err;
    std::set<std::string> offered;
    for (std::size_t pos = 0; pos < result.Out.size();) {
      const std::size_t end = result.Out.find('\n', pos);
      std::string word = result.Out.substr(pos, end - pos);
      if (!word.empty()) offered.insert(word);
      pos = end == std::string::npos ? result.Out.size() : end + 1;
    }
    EXPECT_EQ(offered, (std::set<std::string>{"notes.md", "notes.txt"}));
  }
}

}  // namespace
}  // namespace corvane::cli::docs
