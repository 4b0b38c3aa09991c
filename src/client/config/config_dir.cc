#include "client/config/config_dir.h"

#include "platform/os.h"

namespace corvane::config {

Result<std::string> DefaultConfigDir(const Getenv& getenv) {
  // A relative XDG_CONFIG_HOME would make the location depend on the working directory;
  // it is ignored.
  std::string xdg = getenv("XDG_CONFIG_HOME");
  if (os::IsAbsolutePath(xdg)) {
    return xdg + (xdg.back() == '/' ? "" : "/") + "corvane";
  }
  auto home = os::HomeDirectory(getenv);
  if (!home) {
    const Error& cause = home.error();
    return Fail(Error::Wrap("no home directory for the config: " + cause.Message(), cause));
  }
  return *home + (home->back() == '/' ? "" : "/") + ".config/corvane";
}

}  // namespace corvane::config
