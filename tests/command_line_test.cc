// How an argument vector becomes one Windows command line: the one string a Windows program
// gets and splits again with the C runtime's rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/subprocess.h"

namespace corvane::subprocess {
namespace {

TEST(JoinCommandLineTest, EveryArgumentComesBackWhole) {
  struct Case {
    std::vector<std::string> Argv;
    std::string Line;
  };
  const Case cases[] = {
      {{"prog", "plain", "--flag=1"}, "prog plain --flag=1"},
      {{"prog", ""}, "prog \"\""},  // an empty argument still counts
      {{"prog", "two words"}, "prog \"two words\""},
      {{"prog", "tab\there", "line\nend"}, "prog \"tab\there\" \"line\nend\""},
      {{"prog", "say \"hi\""}, "prog \"say \\\"hi\\\"\""},
      // Backslashes are literal unless a quote follows them, the closing quote included.
      {{"prog", "C:\\dir\\file"}, "prog C:\\dir\\file"},
      {{"prog", "C:\\my dir\\"}, "prog \"C:\\my dir\\\\\""},
      {{"prog", "a\\\"b c"}, "prog \"a\\\\\\\"b c\""},
      {{"prog", "caf\xc3\xa9 \xe2\x82\xac"}, "prog \"caf\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinCommandLine(c.Argv), c.Line) << c.Argv.back();
  }
}

}  // namespace
}  // namespace corvane::subprocess
