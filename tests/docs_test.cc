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
  for (const CommandDoc& c : Program().commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const FlagDoc* FindFlag(const std::vector<FlagDoc>& flags, std::string_view name) {
  auto it = std::ranges::find(flags, name, &FlagDoc::name);
  return it == flags.end() ? nullptr : &*it;
}

TEST(DocModelTest, CommandsAndHelpTextsAreThoseTheBinaryPrints) {
  std::vector<std::string> names;
  for (const CommandDoc& c : Program().commands) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"init", "doctor", "models", "chat", "key", "proxy",
                                             "balance", "usage", "version", "help"}));
  std::set<std::string> table_names;
  for (const Command& command : Commands()) table_names.emplace(command.name);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), table_names);
  for (const CommandDoc& c : Program().commands) {
    EXPECT_EQ(c.help, HelpText(cli::FindCommand(c.name)->help, BuildDefaultBaseURL())) << c.name;
    EXPECT_FALSE(c.summary.empty()) << c.name;
  }
  EXPECT_EQ(Program().help, HelpText(TopLevelHelp(), BuildDefaultBaseURL()));
  EXPECT_EQ(Program().title, "client for the corvane API (beta)");
  EXPECT_EQ(FindCommand("help")->topics, names);
}

TEST(DocModelTest, FlagsCarryTheirValueKinds) {
  struct Case {
    std::string command;  // "" before the command
    std::string flag;
    ValueKind kind;
    std::string placeholder;
    std::vector<std::string> choices;
  };
  const Case cases[] = {
      {"models", "sort", ValueKind::kChoice, "id|input|output|context",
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
    SCOPED_TRACE(c.command + " --" + c.flag);
    const auto& flags = c.command.empty() ? Program().flags : FindCommand(c.command)->flags;
    const FlagDoc* flag = FindFlag(flags, c.flag);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->value, c.kind);
    EXPECT_EQ(flag->placeholder, c.placeholder);
    EXPECT_EQ(flag->choices, c.choices);
  }
  // --version belongs to the top level only; every command answers --help.
  for (const CommandDoc& c : Program().commands) {
    EXPECT_EQ(FindFlag(c.flags, "version"), nullptr) << c.name;
    if (c.name != "help") {
      EXPECT_NE(FindFlag(c.flags, "help"), nullptr) << c.name;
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
    std::string file;
    std::string text;
  };
  const Case cases[] = {
      {"corvane.1", ManPage(program, "2026-01-01")},
      {"corvane.bash", BashCompletion(program)},
      {"_corvane", ZshCompletion(program)},
      {"corvane.fish", FishCompletion(program)},
  };
  const char* write_to = std::getenv("CORVANE_WRITE_DOCS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (write_to != nullptr && *write_to != '\0') {
      std::ofstream(std::string(write_to) + "/" + c.file, std::ios::binary) << c.text;
    }
    const std::string path = std::string(CORVANE_TESTDATA_DIR) + "/docs/" + c.file;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "test data " << path << " not found";
    std::ostringstream saved;
    saved << in.rdbuf();
    EXPECT_EQ(c.text, saved.str());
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
  program.name = "corvane";
  CommandDoc save;
  save.name = "save";
  save.summary = "save a transcript";
  FlagDoc out;
  out.name = "out";
  out.usage = "transcript file";
  out.value = ValueKind::kFile;
  out.placeholder = "FILE";
  save.flags = {out};
  program.commands = {save};

  TempDir dir;
  dir.WriteFile("notes.md", "");
  dir.WriteFile("notes.txt", "");
  dir.WriteFile("other", "");
  const std::string scripts = dir.MakeDir("scripts");
  std::ofstream(scripts + "/corvane.bash") << BashCompletion(program);
  std::ofstream(scripts + "/_corvane") << ZshCompletion(program);
  std::ofstream(scripts + "/corvane.fish") << FishCompletion(program);

  const std::string line = "corvane save --out no";
  const std::string cd = "cd '" + dir.path() + "' && ";
  struct Shell {
    std::string name;
    std::string command;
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
    SCOPED_TRACE(shell.name);
    RunOptions options;
    options.args = {"--norc", "--noprofile", "-c", shell.command};
    options.inherit_env = true;
    auto result = RunBinary("/bin/bash", options);
    ASSERT_EQ(result.status, 0) << result.err;
    std::set<std::string> offered;
    for (std::size_t pos = 0; pos < result.out.size();) {
      const std::size_t end = result.out.find('\n', pos);
      std::string word = result.out.substr(pos, end - pos);
      if (!word.empty()) offered.insert(word);
      pos = end == std::string::npos ? result.out.size() : end + 1;
    }
    EXPECT_EQ(offered, (std::set<std::string>{"notes.md", "notes.txt"}));
  }
}

}  // namespace
}  // namespace corvane::cli::docs
