#include "cli/version_command.h"

#include "cli/app.h"
#include "cli/command_table.h"

namespace corvane::cli {

int VersionCommand(Invocation& call, const Context& /*ctx*/) {
  App& app = call.App;
  const std::vector<std::string>& args = call.Args;
  if (args.empty()) {
    app.PrintVersion();
    return 0;
  }
  // Only --help and -h ask for help here; "-help" counts as a stray argument.
  if (args[0] == "--help" || args[0] == "-h") {
    app.Write(app.StdOut, app.Help(FindCommand("version")->Help));
    return 0;
  }
  return app.UsageError({}, "version takes no arguments");
}

}  // namespace corvane::cli
