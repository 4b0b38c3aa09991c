#pragma once

#include <optional>

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane proxy: the local sealing endpoint, until interrupted. Returns the exit status.
int ProxyCommand(Invocation& call, const Context& ctx);

// The flags' own checks: --listen is 127.0.0.1 with a port number, checked before any setting
// is read, so that a wrong address never touches the private files.
std::optional<int> CheckProxy(const Invocation& call);

}  // namespace corvane::cli
