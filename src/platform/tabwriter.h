#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace corvane::tabwriter {

// Aligns tab-separated cells into columns of left-aligned text padded with spaces.
//
// A cell ends at a tab; the text after the last tab of a line is the line's last cell and is
// never padded, so a line without tabs passes through as it is. A column is as wide as its
// widest cell plus `padding` spaces, where the column is taken over each run of consecutive
// lines that have a tab-terminated cell in it (a shorter line ends the run, and the lines
// after it are aligned afresh). Widths count Unicode characters, not bytes.
std::string Align(std::string_view text, std::size_t padding = 2);

// Buffers everything written and writes it aligned on Flush, so a table needs all its rows
// before any of it is printed. Does not own out; one thread at a time.
class Writer : public io::Writer {
 public:
  explicit Writer(io::Writer& out, std::size_t padding = 2) : out_(out), padding_(padding) {}

  Error Write(std::string_view data) override {
    buf_.append(data);
    return {};
  }
  // Writes the aligned text of everything buffered and empties the buffer.
  Error Flush();

 private:
  io::Writer& out_;
  std::size_t padding_;
  std::string buf_;
};

}  // namespace corvane::tabwriter
