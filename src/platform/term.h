#pragma once

#include <cstddef>
#include <string>

#include "platform/context.h"
#include "platform/error.h"

// Terminal helpers: the terminal test and hidden (no-echo) line input.
namespace corvane::term {

bool IsTerminal(int fd);

// Reads one line from the terminal fd with echo switched off, for secrets such as an API
// key. The terminal's previous settings come back on every path: a line, end of input, an
// error, or ctx ending (Ctrl-C reaches here as a cancelled context, since the signal thread
// owns SIGINT). The line excludes its newline and a carriage return before it. More than
// max bytes is an error. ErrEOF when input ends before any byte.
Result<std::string> ReadHiddenLine(const Context& ctx, int fd, std::size_t max = 8192);

}  // namespace corvane::term
