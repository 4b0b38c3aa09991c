#include "client/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/io.h"

namespace corvane::client {
namespace {

const std::string kCode = "\x1b[36m";
const std::string kReset = "\x1b[0m";
const std::string kBold = "\x1b[1m";
const std::string kUnbold = "\x1b[22m";

// Everything the writer prints for an answer arriving in these pieces, Close included.
std::string Render(const std::vector<std::string>& pieces) {
  io::StringWriter out;
  MarkdownWriter w(out);
  for (const std::string& p : pieces) {
    EXPECT_FALSE(w.Write(p));
  }
  EXPECT_FALSE(w.Close());
  return out.str();
}

TEST(MarkdownWriterTest, StylesAndCleans) {
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    std::string Want;
  };
  const Case cases[] = {
      {"bold split at every marker", {"*", "*bo", "ld*", "*"}, kBold + "bold" + kUnbold + kReset},
      {"fence split one, two, then text", {"`", "``", "x"}, kCode + "x" + kReset},
      {"a lone trailing asterisk comes out on Close", {"a*"}, "a*" + kReset},
      {"held backticks come out on Close", {"ab``"}, "ab``" + kReset},
      {"bold markers inside code are text",
       {"```\n**x**\n```"},
       kCode + "\n**x**\n" + kReset + kReset},
      {"a single asterisk before text is not held", {"a*b"}, "a*b" + kReset},
      {"inline code and emphasis pass through", {"`x` _y_ *z* # h"}, "`x` _y_ *z* # h" + kReset},
      {"control characters are dropped, newline and tab kept",
       {"a\x1b[31mb\rc\bd\ne\tf\x7f\xc2\x9bg"},
       "a[31mbcd\ne\tfg" + kReset},
      {"invalid UTF-8 becomes U+FFFD", {"a\xff"}, "a\xef\xbf\xbd" + kReset},
      {"an unclosed block still ends with the reset",
       {"```go\nx := 1\n"},
       kCode + "go\nx := 1\n" + kReset},
      {"a fence inside bold resets the look, the next ** still ends bold",
       {"**a```b```c**"},
       kBold + "a" + kCode + "b" + kReset + "c" + kUnbold + kReset},
      {"four backticks are a fence and one backtick", {"````"}, kCode + "`" + kReset},
      {"three asterisks are bold on and one asterisk", {"***a"}, kBold + "*a" + kReset},
      {"an empty answer is just the reset", {}, kReset},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.Pieces), c.Want) << c.Name;
  }
}

TEST(MarkdownWriterTest, HoldsBackOnlyWhatMayStartAMarker) {
  struct Case {
    const char* In;
    std::string Shown;  // printed before any later write
  };
  const Case cases[] = {
      {"a*", "a"},
      {"a`", "a"},
      {"a``", "a"},
      {"a```", "a" + kCode},
      {"a**", "a" + kBold},
      {"```x*", kCode + "x*"},   // inside code a lone asterisk cannot start anything
      {"```x`", kCode + "x"},    // but a backtick may start the closing fence
      {"\xc3", ""},              // half of "é"
      {"ab\xe2\x82", "ab"},      // two thirds of "€"
      {"\xff", "\xef\xbf\xbd"},  // never the start of a character: not held
  };
  for (const Case& c : cases) {
    io::StringWriter out;
    MarkdownWriter w(out);
    ASSERT_FALSE(w.Write(c.In));
    EXPECT_EQ(out.str(), c.Shown) << c.In;
  }
}

// However the answer is cut, the terminal sees the same bytes as for the answer in one piece.
TEST(MarkdownWriterTest, AnySplitPrintsTheSame) {
  const std::string answers[] = {
      "Use **bold** and ```python\nprint('**')\n``` then *x* and `y`.",
      "naïve ```\ncafé €5 𝄞\n``` **über**\x1b[2J\n",
      "``**``*`***```",
  };
  for (const std::string& answer : answers) {
    const std::string whole = Render({answer});
    for (std::size_t i = 0; i <= answer.size(); ++i) {
      for (std::size_t j = i; j <= answer.size(); ++j) {
        ASSERT_EQ(Render({answer.substr(0, i), answer.substr(i, j - i), answer.substr(j)}), whole)
            << "split at " << i << " and " << j << " of " << answer;
      }
    }
    std::vector<std::string> bytes;
    for (char c : answer) {
      bytes.emplace_back(1, c);
    }
    EXPECT_EQ(Render(bytes), whole) << answer;
  }
}

// A writer that fails its n-th write (counting from 1) and records the others.
class FailingWriter : public io::Writer {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  Error Write(std::string_view data) override {
    if (++calls_ == fail_at_) {
      return err_;
    }
    out_.append(data);
    return {};
  }
  const std::string& str() const { return out_; }
  const Error& Err() const { return err_; }

 private:
  int fail_at_;
  int calls_ = 0;
  std::string out_;
  Error err_ = Error::New("write /dev/tty: broken pipe");
};

TEST(MarkdownWriterTest, OutputErrorsDropTheFailedPieceAndKeepTheRest) {
  // Pieces written for "ab**cd" are "ab", ESC[1m, then "cd". Fail the first: "ab" is lost,
  // the marker and the rest go out on the next call.
  FailingWriter out(1);
  MarkdownWriter w(out);
  Error err = w.Write("ab**cd");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, out.Err()));
  EXPECT_EQ(out.str(), "");
  ASSERT_FALSE(w.Write("e"));
  EXPECT_EQ(out.str(), kBold + "cde");

  FailingWriter tail(1);
  MarkdownWriter w2(tail);
  // The first piece is the colour: it fails and is dropped, the text stays pending.
  EXPECT_TRUE(w2.Write("```x"));
  EXPECT_TRUE(tail.str().empty());
  ASSERT_FALSE(w2.Close());
  EXPECT_EQ(tail.str(), "x" + kReset);

  FailingWriter closing(2);
  MarkdownWriter w3(closing);
  ASSERT_FALSE(w3.Write("a"));
  Error close_err = w3.Close();
  EXPECT_TRUE(Is(close_err, closing.Err()));
}

}  // namespace
}  // namespace corvane::client
