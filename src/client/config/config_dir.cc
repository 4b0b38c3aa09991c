#include "client/config/config_dir.h"

namespace corvane::config {

Result<std::string> DefaultConfigDir(const Getenv& getenv) {
  // A relative XDG_CONFIG_HOME would make the location depend on the working directory;
  // it is ignored.
  std::string xdg = getenv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') {
    return xdg + (xdg.back() == '/' ? "" : "/") + "corvane";
  }
  std::string home = getenv("HOME");
  if (home.empty()) {
    Error cause = Error::New("$HOME is not defined");
    return Fail(Error::Wrap("no home directory for the config: " + cause.Message(), cause));
  }
  return home + (home.back() == '/' ? "" : "/") + ".config/corvane";
}

}  // namespace corvane::config
