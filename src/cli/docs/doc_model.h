#pragma once

#include <string>
#include <string_view>
#include <vector>

// The program's commands and flags as one model, read from the very command table, flag
// declarations and help texts the binary uses, so that the manual page and the shell
// completions made from it cannot drift from what the program accepts and prints.
namespace corvane::cli::docs {

// What a flag's value is, for completion.
enum class ValueKind {
  kNone,    // a bool flag: no value
  kText,    // free text: nothing to complete
  kChoice,  // one of choices
  kFile,    // a file name
};

struct FlagDoc {
  std::string Name;   // without dashes: "sort", "m"
  std::string Usage;  // the flag set's usage string, backquotes removed
  ValueKind Value = ValueKind::kNone;
  std::string Placeholder;           // "URL", "N", "FILE"; empty for bool flags
  std::vector<std::string> Choices;  // kChoice only

  // "-m" for a one-letter name, "--name" otherwise: the form the help texts use.
  std::string Dashed() const;
};

struct CommandDoc {
  std::string Name;                 // "models"
  std::string Synopsis;             // the command-list synopsis of the top-level help
  std::string Summary;              // its one-line summary
  std::string Help;                 // the help text exactly as `corvane help NAME` prints it
  std::vector<FlagDoc> Flags;       // every flag the command accepts, globals included, by name
  std::vector<std::string> Topics;  // the words it takes as its argument (help's topics)
};

struct ProgramDoc {
  std::string Name;                  // "corvane"
  std::string Title;                 // the top-level help's title, without "corvane: "
  std::string Version;               // as --version prints it, without the name
  std::string Help;                  // the top-level help exactly as `corvane help` prints it
  std::vector<FlagDoc> Flags;        // flags before the command
  std::vector<CommandDoc> Commands;  // in the order of the top-level command list
};

// The lines of text without their line ends; a final line end adds no empty line.
std::vector<std::string_view> Lines(std::string_view text);

// Collects the model for a build with the given built-in default API URL and version.
ProgramDoc CollectProgramDoc(std::string_view builtin_base_url, std::string_view version);

}  // namespace corvane::cli::docs
