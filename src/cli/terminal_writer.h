#pragma once

#include <string>
#include <string_view>

#include "platform/io.h"

namespace corvane::cli {

// An answer on its way to a terminal, unstyled: every piece is cleaned with TerminalText, so
// nothing the remote party sends can set the window title, move the cursor, clear the screen
// or write the clipboard. An unfinished UTF-8 sequence at the end of a piece is held back
// until the next piece shows how it ends, so a character split between two pieces comes out
// whole. Flush writes what is held (as U+FFFD: it never ended). Does not own out.
class TerminalWriter : public io::Writer {
 public:
  explicit TerminalWriter(io::Writer& out) : out_(out) {}
  Error Write(std::string_view data) override;
  Error Flush();

 private:
  io::Writer& out_;
  std::string tail_;  // at most three bytes of a sequence not yet complete
};

}  // namespace corvane::cli
