#include "cli/help.h"

#include <utility>
#include <vector>

#include "cli/command_table.h"
#include "client/base_url.h"

namespace corvane::cli {
namespace {

// Summaries of the command list start in column 32, descriptions of global flags and
// environment variables in column 25 (columns counted from 1).
constexpr std::size_t kCommandColumn = 32;
constexpr std::size_t kFlagColumn = 25;

struct Row {
  std::string_view Left;
  std::vector<std::string_view> Right;  // one entry per line
};

// "  left" padded so that the first right line starts in column; a left side too long for
// that puts the right side alone on the next lines. Continuation lines start in column.
void AppendRows(std::string& out, const std::vector<Row>& rows, std::size_t column) {
  const std::string indent(column - 1, ' ');
  for (const Row& row : rows) {
    std::string line = "  ";
    line += row.Left;
    if (line.size() + 1 <= column - 1) {
      line.resize(column - 1, ' ');
    } else {
      out += line;
      out += '\n';
      line = indent;
    }
    for (std::size_t i = 0; i < row.Right.size(); ++i) {
      if (i > 0) {
        line = indent;
      }
      line += row.Right[i];
      out += line;
      out += '\n';
    }
  }
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string BuildTopLevelHelp() {
  std::string out =
      "corvane: client for the corvane API (beta)\n"
      "\n"
      "Usage: corvane [--base-url URL] [--key-stdin] <command> [flags] [args]\n"
      "\n"
      "Commands:\n";
  // The synopses' choices are filled before the rows are laid out by their width.
  std::vector<std::string> synopses;
  for (const Command& command : Commands()) {
    synopses.push_back(FillChoices(command.Synopsis));
  }
  std::vector<Row> commands;
  for (std::size_t i = 0; i < synopses.size(); ++i) {
    commands.push_back({synopses[i], {Commands()[i].Summary}});
  }
  AppendRows(out, commands, kCommandColumn);
  out += "\nGlobal flags (before or after the command):\n";
  AppendRows(out,
             {
                 {"--base-url URL",
                  {"API URL, including /v1; overrides CORVANE_BASE_URL and saved settings"}},
                 {"--key-stdin",
                  {"read the API key from the first line of a pipe, for this one",
                   "command (never argv); init saves it, other commands only use it"}},
             },
             kFlagColumn);
  out +=
      "\n"
      "Examples:\n"
      "  corvane init\n"
      "  corvane doctor\n"
      "  corvane models --filter llama --sort input\n"
      "  corvane chat -m vendor/model\n"
      "  corvane chat --sealed --stream -m vendor/model \"Explain this error\"\n"
      "  corvane proxy\n"
      "\n"
      "Environment (flags override environment, which overrides saved settings):\n";
  AppendRows(out,
             {
                 {"CORVANE_BASE_URL", {"API URL, including /v1{{default}}"}},
                 {"CORVANE_API_KEY", {"explicit headless key override; never shown in help"}},
                 {"CORVANE_MODEL", {"default chat model"}},
                 {"CORVANE_CONFIG_DIR", {"private settings directory (default ~/.config/corvane)"}},
             },
             kFlagColumn);
  // Longer than the column allows; written with two spaces after the names instead.
  out += "  HTTPS_PROXY, HTTP_PROXY  alternative Tor route, e.g. socks5h://127.0.0.1:9050\n";
  AppendRows(out, {{"NO_COLOR", {"disable terminal styling"}}}, kFlagColumn);
  out +=
      "\n"
      "Tor: `corvane init --tor yes` is recommended; it saves a SOCKS5h route to the local Tor\n"
      "and detects port 9050 or 9150. For a single command, HTTPS_PROXY=socks5h://127.0.0.1:9050\n"
      "does the same. An .onion API URL with neither uses socks5h://127.0.0.1:9050; onion\n"
      "addresses never fall back to a direct connection.\n"
      "\n"
      "Run `corvane help <command>` for examples. corvane sends no telemetry. Chat stays in\n"
      "memory unless --history or /save is requested. Sealing uses first-use key pinning, not a\n"
      "signed manifest; the website's /p/sealed page describes the sealing boundary.\n";
  return out;
}

}  // namespace

std::string FillChoices(std::string_view text) {
  std::string out(text);
  for (const Command& command : Commands()) {
    for (const FlagSpec& declared : command.Flags) {
      if (declared.Kind == FlagKind::kChoice) {
        ReplaceAll(out, "{{choices " + std::string(declared.Name) + "}}", PlaceholderOf(declared));
      }
    }
  }
  return out;
}

const std::string& TopLevelHelp() {
  static const std::string text = BuildTopLevelHelp();
  return text;
}

std::string HelpText(std::string_view text, std::string_view builtin) {
  std::string out = FillChoices(text);
  auto checked = client::CheckBuildBaseURL(builtin);
  if (checked && !checked->empty()) {
    ReplaceAll(out, "{{base}}", *checked);
    ReplaceAll(out, "{{default}}", " (default " + *checked + ")");
  } else {
    ReplaceAll(out, "{{base}}", kExampleBaseURL);
    ReplaceAll(out, "{{default}}", "");
  }
  return out;
}

}  // namespace corvane::cli
