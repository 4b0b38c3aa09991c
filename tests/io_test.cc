#include "platform/io.h"

#include <gtest/gtest.h>

namespace corvane::io {
namespace {

// Hands out its data a few bytes at a time, then an optional error instead of EOF.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string data, std::size_t step, Error end = ErrEOF)
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  ReadResult Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) {
      return {0, end_};
    }
    std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  std::size_t step_;
  Error end_;
  std::size_t pos_ = 0;
};

TEST(IoTest, ReadAtMostStopsAtTheLimitOrTheEnd) {
  StringReader r("abcdef");
  auto got = ReadAtMost(r, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "abcd");
  StringReader all("xyz");
  EXPECT_EQ(*ReadAtMost(all, 100), "xyz");
  Error broken = Error::New("connection reset");
  TrickleReader bad("ab", 1, broken);
  auto failed = ReadAtMost(bad, 100);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), broken));
}

TEST(IoTest, ReadFullTellsACleanEndFromACutOne) {
  char buf[4];
  StringReader empty("");
  EXPECT_TRUE(Is(ReadFull(empty, buf), ErrEOF));
  StringReader cut("ab");
  EXPECT_TRUE(Is(ReadFull(cut, buf), ErrUnexpectedEOF));
  TrickleReader whole("abcd", 1);
  EXPECT_FALSE(ReadFull(whole, buf));
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(IoTest, ReadSliceSplitsLinesWhateverTheReadSizes) {
  const std::string input = "one\ntwo\r\n\nlast";
  for (std::size_t step = 1; step <= input.size(); ++step) {
    TrickleReader src(input, step);
    BufferedReader br(src, 16);
    std::vector<std::string> lines;
    for (;;) {
      auto [line, err] = br.ReadSlice('\n');
      lines.emplace_back(line);
      if (err) {
        EXPECT_TRUE(Is(err, ErrEOF)) << step;
        break;
      }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\r\n", "\n", "last"})) << step;
  }
}

TEST(IoTest, ReadSliceReportsAFullBufferThenContinues) {
  StringReader src("0123456789\nrest");
  BufferedReader br(src, 4);
  auto [first, err] = br.ReadSlice('\n');
  EXPECT_EQ(first, "0123");
  EXPECT_TRUE(Is(err, ErrBufferFull));
  char buf[64];
  std::string rest;
  for (;;) {
    ReadResult r = br.Read(buf);
    rest.append(buf, r.N);
    if (r.Err) {
      break;
    }
  }
  EXPECT_EQ(rest, "456789\nrest");
}

}  // namespace
}  // namespace corvane::io
