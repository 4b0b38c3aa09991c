#include "cli/help_command.h"

#include <fmt/format.h>

#include "cli/app.h"
#include "cli/command_table.h"
#include "cli/help.h"
#include "platform/text.h"

namespace corvane::cli {

int HelpCommand(Invocation& call, const Context& /*ctx*/) {
  App& app = call.App;
  const std::vector<std::string>& args = call.Args;
  if (args.empty()) {
    app.Write(app.StdOut, app.Help(TopLevelHelp()));
    return 0;
  }
  std::string_view name = args[0];
  if (name == "--help" || name == "-h" || name == "-help") {
    name = "help";
  }
  const Command* entry = FindCommand(name);
  if (entry != nullptr && args.size() == 1) {
    app.Write(app.StdOut, app.Help(entry->Help));
    return 0;
  }
  const std::string help_help = app.Help(FindCommand("help")->Help);
  if (args.size() >= 2) {
    app.Write(app.StdErr, "corvane: help takes one command name\n" + help_help);
    return 2;
  }
  app.Write(app.StdErr,
            fmt::format("corvane: unknown help command {}\n{}", text::Quote(args[0]), help_help));
  return 2;
}

}  // namespace corvane::cli
