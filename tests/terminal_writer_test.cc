// The cleaning writer between an answer and a terminal: pieces may be cut anywhere.

#include "cli/terminal_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::cli {
namespace {

TEST(TerminalWriterTest, CleansEveryPieceAndKeepsSplitCharactersWhole) {
  struct Case {
    std::vector<std::string> Pieces;
    std::string Shown;
  };
  const Case cases[] = {
      {{"a\x1b]0;title\x07", "b\x1b[2J"}, "a]0;titleb[2J"},
      // A two-, three- and four-byte character cut after each of its bytes.
      {{"\xc3", "\xa9"}, "\xc3\xa9"},
      {{"x\xe2", "\x80", "\xae!"}, "x!"},  // U+202E arrives whole, and is dropped
      {{"\xf0\x9f", "\x98", "\x80"}, "\xf0\x9f\x98\x80"},
      // An escape's introducer in one piece and its body in the next.
      {{"\xc2",
        "\x9b"
        "31m"},
       "31m"},
      // A sequence that never ends is shown as a replacement once the answer is over.
      {{"end\xe2\x80"}, "end\xef\xbf\xbd\xef\xbf\xbd"},
      // Invalid bytes do not wait for anything.
      {{"\xff", "ok"}, "\xef\xbf\xbdok"},
  };
  for (const auto& c : cases) {
    io::StringWriter out;
    TerminalWriter w(out);
    for (const auto& piece : c.Pieces) {
      ASSERT_FALSE(w.Write(piece));
    }
    ASSERT_FALSE(w.Flush());
    EXPECT_EQ(out.str(), c.Shown) << c.Pieces.front();
  }
}

}  // namespace
}  // namespace corvane::cli
