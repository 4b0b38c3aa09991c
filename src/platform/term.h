#pragma once

#include <cstddef>
#include <string>

#include "platform/context.h"
#include "platform/error.h"

// Terminal helpers: the terminal test, hidden (no-echo) line input and the set-up of the
// standard streams. Implemented by term_posix.cc and term_windows.cc (the console).
namespace corvane::term {

// Whether fd is a terminal (on Windows: a console).
bool IsTerminal(int fd);

// Whether fd is a character device: a terminal, or a device such as /dev/null (on Windows
// the console or NUL).
bool IsCharDevice(int fd);

// Whether the terminal on fd takes styling escape sequences: any terminal on POSIX systems;
// on Windows a console that accepts virtual-terminal sequences (switched on here when the
// console allows it), so that an older console gets plain text instead of escape codes.
bool TakesStyling(int fd);

// Makes the standard streams carry the program's bytes unchanged: nothing to do on POSIX
// systems; on Windows the three streams are put in binary mode (no CR added before LF, no
// end at a Ctrl-Z) and the console's input and output code pages are set to UTF-8.
void SetUpStandardStreams();

// Reads one line from the terminal fd with echo switched off, for secrets such as an API
// key. The terminal's previous settings come back on every path: a line, end of input, an
// error, or ctx ending (Ctrl-C reaches here as a cancelled context, since the signal thread
// owns SIGINT). The line excludes its newline and a carriage return before it. More than
// max bytes is an error. ErrEOF when input ends before any byte.
Result<std::string> ReadHiddenLine(const Context& ctx, int fd, std::size_t max = 8192);

}  // namespace corvane::term
