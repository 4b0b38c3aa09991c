#include "platform/tabwriter.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/io.h"

namespace corvane::tabwriter {
namespace {

TEST(TabwriterTest, AlignTable) {
  struct Case {
    const char* Name;
    const char* In;
    const char* Want;
  };
  const Case cases[] = {
      {"columns are the widest cell plus two", "MODEL\tCONTEXT\tNAME\na/b\t128K\tB\n",
       "MODEL  CONTEXT  NAME\na/b    128K     B\n"},
      {"the last cell is never padded", "a\tbbbb\nccc\td\n", "a    bbbb\nccc  d\n"},
      {"a line without tabs passes through", "title line\nx\ty\n", "title line\nx  y\n"},
      {"empty cells still take the padding", "\t\tz\nabc\t\tz\n", "       z\nabc    z\n"},
      {"a trailing tab pads the cell before it", "a\t\nbbb\tc\n", "a    \nbbb  c\n"},
      {"widths count characters, not bytes", "é\tx\nab\ty\n", "é   x\nab  y\n"},
      {"no final newline", "a\tb\ncc\td", "a   b\ncc  d"},
      {"a shorter line ends a column block", "aaaa\tb\tc\nx\n1\t2\n", "aaaa  b  c\nx\n1  2\n"},
      {"deeper columns are aligned within the block of the column before",
       "a\tb\tc\naa\tbbbb\tc\nd\te\n", "a   b     c\naa  bbbb  c\nd   e\n"},
      {"empty input", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Align(c.In), c.Want) << c.Name;
  }
}

TEST(TabwriterTest, WriterBuffersUntilFlush) {
  io::StringWriter out;
  Writer w(out);
  ASSERT_FALSE(w.Write("AVAILABLE USD\tHELD USD\tTOTAL SPENT USD\n"));
  ASSERT_FALSE(w.Write("$12.5\t$0\t$"));
  EXPECT_EQ(out.str(), "");
  ASSERT_FALSE(w.Write("\n"));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(out.str(),
            "AVAILABLE USD  HELD USD  TOTAL SPENT USD\n"
            "$12.5          $0        $\n");
  const std::string first = out.str();
  ASSERT_FALSE(w.Flush());  // nothing left: writes nothing more
  EXPECT_EQ(out.str(), first);
}

}  // namespace
}  // namespace corvane::tabwriter
