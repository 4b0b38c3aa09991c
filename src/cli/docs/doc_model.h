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
  std::string name;         // without dashes: "sort", "m"
  std::string usage;        // the flag set's usage string, backquotes removed
  ValueKind value = ValueKind::kNone;
  std::string placeholder;  // "URL", "N", "FILE"; empty for bool flags
  std::vector<std::string> choices;  // kChoice only

  // "-m" for a one-letter name, "--name" otherwise: the form the help texts use.
  std::string Dashed() const;
};

struct CommandDoc {
  std::string name;      // "models"
  std::string synopsis;  // the command-list synopsis of the top-level help
  std::string summary;   // its one-line summary
  std::string help;      // the help text exactly as `corvane help NAME` prints it
  std::vector<FlagDoc> flags;  // every flag the command accepts, globals included, by name
  std::vector<std::string> topics;  // the words it takes as its argument (help's topics)
};

struct ProgramDoc {
  std::string name;     // "corvane"
  std::string title;    // the top-level help's title, without "corvane: "
  std::string version;  // as --version prints it, without the name
  std::string help;     // the top-level help exactly as `corvane help` prints it
  std::vector<FlagDoc> flags;        // flags before the command
  std::vector<CommandDoc> commands;  // in the order of the top-level command list
};

// The lines of text without their line ends; a final line end adds no empty line.
std::vector<std::string_view> Lines(std::string_view text);

// Collects the model for a build with the given built-in default API URL and version.
ProgramDoc CollectProgramDoc(std::string_view builtin_base_url, std::string_view version);

}  // namespace corvane::cli::docs
