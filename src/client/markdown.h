#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/text.h"

namespace corvane::client {

// Text from the gateway or a model, made safe for a terminal (control characters other than
// newline and tab removed, invalid UTF-8 as U+FFFD).
using text::TerminalText;

// A streaming filter from a model's answer to a terminal.
//
// Every byte is cleaned with TerminalText, so nothing the remote party sends can move the
// cursor or change colours; on top of that, fenced code blocks (three backticks, wherever
// they appear) are shown in cyan and text between "**" markers in bold. The markers are
// never printed. Nothing else of Markdown is interpreted.
//
// The answer may arrive cut anywhere: a possible marker prefix (one or two backticks, or a
// single "*" outside a code block) and an unfinished UTF-8 sequence are held back until the
// next Write shows what they are, so a marker or a character split over two pieces comes
// out as if it had arrived whole. Close writes whatever is held back as plain text and
// resets the terminal's attributes. Between writes at most a two-byte marker prefix and a
// three-byte partial character are held.
//
// One writer per answer, used by one thread at a time. Does not own out.
class MarkdownWriter : public io::Writer {
 public:
  explicit MarkdownWriter(io::Writer& out) : out_(out) {}

  // Cleans and styles data and writes what can be told already. On an output error the
  // piece whose write failed is lost and the rest stays pending for the next call.
  Error Write(std::string_view data) override;
  // Flushes what is held back, then ESC "[0m", so the terminal is left without colour or
  // bold even when the answer stopped inside a code block or bold text.
  Error Close();

 private:
  Error Drain(bool final);
  Error Emit(std::string_view bytes);

  io::Writer& out_;
  std::string raw_tail_;  // an unfinished UTF-8 sequence from the end of the last write
  std::string pending_;   // cleaned text not yet written
  bool code_ = false;
  bool bold_ = false;
};

}  // namespace corvane::client
