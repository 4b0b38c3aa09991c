#include "cli/docs/doc_model.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>

#include "cli/command_flags.h"
#include "cli/command_table.h"
#include "cli/globals.h"
#include "cli/help.h"

namespace corvane::cli::docs {
namespace {

std::string WithoutBackquotes(std::string_view s) {
  std::string out;
  std::ranges::copy_if(s, std::back_inserter(out), [](char c) { return c != '`'; });
  return out;
}

// A flag's model, from its declaration.
FlagDoc Describe(const FlagSpec& declared) {
  FlagDoc doc;
  doc.Name = std::string(declared.Name);
  doc.Usage = WithoutBackquotes(declared.Usage);
  switch (declared.Kind) {
    case FlagKind::kSwitch:
      return doc;
    case FlagKind::kText:
    case FlagKind::kNumber:
      doc.Value = ValueKind::kText;
      break;
    case FlagKind::kChoice:
      doc.Value = ValueKind::kChoice;
      doc.Choices = Choices(declared);
      break;
    case FlagKind::kFile:
      doc.Value = ValueKind::kFile;
      break;
  }
  doc.Placeholder = PlaceholderOf(declared);
  return doc;
}

// -h and --help are a help request wherever flags are parsed.
FlagDoc HelpFlag() {
  FlagDoc doc;
  doc.Name = "help";
  doc.Usage = "show this help";
  return doc;
}

// The flags a flag set made of these lists accepts, sorted by name, with the help request.
std::vector<FlagDoc> DescribeAll(std::initializer_list<std::span<const FlagSpec>> lists) {
  std::vector<FlagDoc> out;
  for (std::span<const FlagSpec> list : lists) {
    for (const FlagSpec& declared : list) {
      out.push_back(Describe(declared));
    }
  }
  out.push_back(HelpFlag());
  std::ranges::sort(out, {}, &FlagDoc::Name);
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

std::string FlagDoc::Dashed() const { return (Name.size() == 1 ? "-" : "--") + Name; }

ProgramDoc CollectProgramDoc(std::string_view builtin_base_url, std::string_view version) {
  ProgramDoc program;
  program.Name = "corvane";
  program.Version = std::string(version);
  program.Help = HelpText(TopLevelHelp(), builtin_base_url);
  const std::string_view first_line = Lines(program.Help).front();
  program.Title = std::string(first_line.substr(first_line.find(": ") + 2));

  // The top-level set: the global flags, and --version, which only it defines.
  program.Flags = DescribeAll({GlobalFlags(), TopLevelFlags()});

  std::vector<std::string> names;
  for (const Command& command : Commands()) names.emplace_back(command.Name);
  for (const Command& entry : Commands()) {
    CommandDoc& command = program.Commands.emplace_back();
    command.Name = std::string(entry.Name);
    command.Synopsis = FillChoices(entry.Synopsis);
    command.Summary = std::string(entry.Summary);
    command.Help = HelpText(entry.Help, builtin_base_url);
    if (entry.Name == "help") {
      command.Topics = names;
    } else if (entry.Arguments == Arguments::kRaw) {
      // Its words are not parsed as flags; it answers only the help request (version).
      command.Flags = {HelpFlag()};
    } else {
      command.Flags = DescribeAll({entry.Flags, GlobalFlags()});
    }
  }
  return program;
}

}  // namespace corvane::cli::docs
