#include "cli/docs/doc_model.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "cli/app.h"
#include "cli/command_table.h"
#include "cli/globals.h"
#include "cli/help.h"
#include "platform/context.h"
#include "platform/io.h"

namespace corvane::cli::docs {
namespace {

// A value placeholder as the help texts write them: upper-case ("URL", "N", "HOST:PORT",
// "127.0.0.1:PORT"), or lower-case words joined by "|" for a fixed set of values.
bool IsPlaceholder(std::string_view token) {
  if (token.empty()) return false;
  const bool upper = std::ranges::all_of(token, [](unsigned char c) {
    return std::isupper(c) || std::isdigit(c) || c == '_' || c == '.' || c == ':';
  });
  return upper && std::ranges::any_of(token, [](unsigned char c) { return std::isupper(c); });
}

bool IsChoiceList(std::string_view token) {
  if (token.find('|') == std::string_view::npos) return false;
  return std::ranges::all_of(token, [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '-' || c == '|';
  });
}

// The first placeholder written after "-name " or "--name " in text, or "".
std::string FindPlaceholder(std::string_view text, std::string_view name) {
  for (std::size_t pos = text.find(name); pos != std::string_view::npos;
       pos = text.find(name, pos + 1)) {
    const std::size_t dashes_end = pos;
    std::size_t start = dashes_end;
    while (start > 0 && text[start - 1] == '-') --start;
    const std::size_t dashes = dashes_end - start;
    const bool boundary =
        start == 0 || text[start - 1] == ' ' || text[start - 1] == '[' || text[start - 1] == '\n';
    const std::size_t after = pos + name.size();
    if (dashes < 1 || dashes > 2 || !boundary || after >= text.size() || text[after] != ' ') {
      continue;
    }
    const std::size_t end = text.find_first_of(" ]\n", after + 1);
    const std::string_view token = text.substr(after + 1, end - (after + 1));
    if (IsPlaceholder(token) || IsChoiceList(token)) {
      return std::string(token);
    }
  }
  return {};
}

std::string WithoutBackquotes(std::string_view s) {
  std::string out;
  std::ranges::copy_if(s, std::back_inserter(out), [](char c) { return c != '`'; });
  return out;
}

// A flag's model: its value's kind and placeholder come from the help texts that show it
// (the command's own first, then the top-level one), else from a `NAME` in its usage string.
FlagDoc Describe(const flags::Flag& flag, std::string_view command_help,
                 std::string_view top_help) {
  FlagDoc doc;
  doc.name = flag.name;
  doc.usage = WithoutBackquotes(flag.usage);
  if (flag.value->kind() == flags::Kind::kBool) {
    return doc;
  }
  std::string token = FindPlaceholder(command_help, flag.name);
  if (token.empty()) token = FindPlaceholder(top_help, flag.name);
  if (token.empty()) {
    const std::size_t open = flag.usage.find('`');
    const std::size_t close = flag.usage.find('`', open + 1);
    if (open != std::string::npos && close != std::string::npos) {
      token = flag.usage.substr(open + 1, close - open - 1);
    }
  }
  if (token.empty()) token = "VALUE";
  if (IsChoiceList(token)) {
    doc.value = ValueKind::kChoice;
    for (std::string_view rest = token; !rest.empty();) {
      const std::size_t bar = rest.find('|');
      doc.choices.emplace_back(rest.substr(0, bar));
      rest.remove_prefix(bar == std::string_view::npos ? rest.size() : bar + 1);
    }
  } else if (token == "FILE" || token == "PATH" || token.ends_with("_FILE")) {
    doc.value = ValueKind::kFile;
  } else {
    doc.value = ValueKind::kText;
  }
  doc.placeholder = std::move(token);
  return doc;
}

// -h and --help are a help request wherever flags are parsed.
FlagDoc HelpFlag() {
  FlagDoc doc;
  doc.name = "help";
  doc.usage = "show this help";
  return doc;
}

std::vector<FlagDoc> DescribeAll(const flags::FlagSet& set, std::string_view command_help,
                                 std::string_view top_help) {
  std::vector<FlagDoc> out;
  for (const auto& [name, flag] : set.All()) {
    out.push_back(Describe(flag, command_help, top_help));
  }
  out.push_back(HelpFlag());
  std::ranges::sort(out, {}, &FlagDoc::name);
  return out;
}

}  // namespace

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::string FlagDoc::Dashed() const { return (name.size() == 1 ? "-" : "--") + name; }

ProgramDoc CollectProgramDoc(std::string_view builtin_base_url, std::string_view version) {
  ProgramDoc program;
  program.name = "corvane";
  program.version = std::string(version);
  program.help = HelpText(TopLevelHelp(), builtin_base_url);
  const std::string_view first_line = Lines(program.help).front();
  program.title = std::string(first_line.substr(first_line.find(": ") + 2));

  // The top-level set: the global flags, and --version, which run defines on it alone.
  Globals top_globals;
  flags::FlagSet top(program.name);
  top_globals.Register(top);
  bool show_version = false;
  top.BoolVar(&show_version, "version", false, "print the version and exit");
  program.flags = DescribeAll(top, program.help, program.help);

  std::vector<std::string> names;
  for (const Command& command : Commands()) names.emplace_back(command.name);
  for (const Command& entry : Commands()) {
    CommandDoc& command = program.commands.emplace_back();
    command.name = std::string(entry.name);
    command.synopsis = std::string(entry.synopsis);
    command.summary = std::string(entry.summary);
    command.help = HelpText(entry.help, builtin_base_url);
    if (entry.name == "help") {
      command.topics = names;
      continue;
    }
    // The command defines its flags and answers the help request before it reads settings or
    // touches the network; the set it made stays in the App for us to read.
    io::StringReader in("");
    io::StringWriter out;
    io::StringWriter err;
    App app;
    app.std_in = &in;
    app.std_out = &out;
    app.std_err = &err;
    app.getenv = [](std::string_view) { return std::string(); };
    app.builtin_base_url = std::string(builtin_base_url);
    Globals globals;
    const std::vector<std::string> args = {"--help"};
    entry.run(app, Context::Background(), globals, args);
    // A command without a flag set (version) takes only the help request.
    command.flags = app.flags ? DescribeAll(*app.flags, command.help, program.help)
                              : std::vector<FlagDoc>{HelpFlag()};
  }
  return program;
}

}  // namespace corvane::cli::docs
