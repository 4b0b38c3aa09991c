#include "cli/help_command.h"

#include <fmt/format.h>

#include "cli/app.h"
#include "cli/command_table.h"
#include "cli/help.h"
#include "platform/text.h"

namespace corvane::cli {

int HelpCommand(Invocation& call, const Context& /*ctx*/) {
  App& app = call.app;
  const std::vector<std::string>& args = call.args;
  if (args.empty()) {
    app.Write(app.std_out, app.Help(TopLevelHelp()));
    return 0;
  }
  std::string_view name = args[0];
  if (name == "--help" || name == "-h" || name == "-help") {
    name = "help";
  }
  const Command* entry = FindCommand(name);
  if (entry != nullptr && args.size() == 1) {
    app.Write(app.std_out, app.Help(entry->help));
    return 0;
  }
  const std::string help_help = app.Help(FindCommand("help")->help);
  if (args.size() >= 2) {
    app.Write(app.std_err, "corvane: help takes one command name\n" + help_help);
    return 2;
  }
  app.Write(app.std_err,
            fmt::format("corvane: unknown help command {}\n{}", text::Quote(args[0]), help_help));
  return 2;
}

}  // namespace corvane::cli
