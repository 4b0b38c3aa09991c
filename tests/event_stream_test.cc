#include "platform/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::eventstream {
namespace {

// Hands out its data a few bytes per read, so lines end up split across reads and buffers.
class TrickleReader : public io::Reader {
 public:
  TrickleReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  io::ReadResult Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      return {0, io::ErrEOF};
    }
    std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

struct Outcome {
  std::vector<std::string> Events;
  Error End;
  bool InEvent = false;
};

Outcome Frame(const std::string& input, const Options& options, std::size_t step = 3) {
  TrickleReader src(input, step);
  Framer framer(src, options);
  Outcome out;
  std::string data;
  while (!(out.End = framer.Next(data))) {
    out.Events.push_back(data);
  }
  out.InEvent = framer.InEvent();
  return out;
}

const Options kTakeLast{.BufferSize = 16, .MaxLine = 64};
const Options kDropLast{.BufferSize = 16, .MaxLine = 64, .TakeUnterminatedLine = false};

TEST(EventStreamTest, Framing) {
  struct Case {
    std::string Input;
    std::vector<std::string> Events;
    bool InEvent;  // at the end of input
  };
  const Case cases[] = {
      {"data:x\n\ndata: x\n\ndata:  x\n\n", {"x", "x", " x"}, false},
      {"data: a\r\ndata: b\r\n\r\n", {"a\nb"}, false},
      // A lone CR ends no line; it stays in the value.
      {"data: a\rb\n\n", {"a\rb"}, false},
      {": keep-alive\nevent: delta\nid: 7\nretry: 5\ndatax: no\n\n\ndata: y\n\n", {"y"}, false},
      // Empty data lines make an event of empty data; they are not a blank line.
      {"data\n\ndata:\n\ndata:\ndata:\n\n", {"", "", "\n"}, false},
      // A line longer than the read buffer, gathered whole.
      {"data: " + std::string(40, 'z') + "\n\n", {std::string(40, 'z')}, false},
      {"data: a\n\ndata: b\n", {"a"}, true},
      {"", {}, false},
  };
  for (const Options& options : {kTakeLast, kDropLast}) {
    for (const Case& c : cases) {
      Outcome got = Frame(c.Input, options);
      EXPECT_EQ(got.Events, c.Events) << c.Input;
      EXPECT_TRUE(Is(got.End, io::ErrEOF)) << c.Input << ": " << got.End.Message();
      EXPECT_EQ(got.InEvent, c.InEvent) << c.Input;
    }
  }
}

TEST(EventStreamTest, ALastLineWithoutItsEndIsTakenOrDropped) {
  struct Case {
    std::string Input;
    std::vector<std::string> Taken;  // with take_unterminated_line
    bool TakenInEvent;
    std::vector<std::string> Dropped;  // without
    bool DroppedInEvent;
  };
  const Case cases[] = {
      {"data: a\n\ndata: b", {"a"}, true, {"a"}, false},
      {"data: a\ndata: b", {}, true, {}, true},
      // Taken, the cut line is the blank line that ends the event.
      {"data: a\n\r", {"a"}, false, {}, true},
  };
  for (const Case& c : cases) {
    Outcome taken = Frame(c.Input, kTakeLast);
    EXPECT_EQ(taken.Events, c.Taken) << c.Input;
    EXPECT_EQ(taken.InEvent, c.TakenInEvent) << c.Input;
    EXPECT_TRUE(Is(taken.End, io::ErrEOF)) << c.Input;
    Outcome dropped = Frame(c.Input, kDropLast);
    EXPECT_EQ(dropped.Events, c.Dropped) << c.Input;
    EXPECT_EQ(dropped.InEvent, c.DroppedInEvent) << c.Input;
    EXPECT_TRUE(Is(dropped.End, io::ErrEOF)) << c.Input;
  }
}

// The line bound counts the line end. Where a cut last line is dropped, a line that fills the
// bound without an end is refused at once; where it is taken, it may end the input there.
TEST(EventStreamTest, LineAndDataBounds) {
  const std::string at_bound(63, 'a');  // with its "\n", exactly max_line
  struct Case {
    std::string Input;
    eventstream::Options Options;
    Error End;
  };
  const Options small_data{.BufferSize = 16, .MaxLine = 64, .MaxData = 10};
  const Options one_buffer{.BufferSize = 16, .MaxLine = 16, .TakeUnterminatedLine = false};
  const Case cases[] = {
      {at_bound + "\n", kTakeLast, io::ErrEOF},
      {at_bound + "a\n", kTakeLast, ErrTooLong},
      {at_bound + "a", kTakeLast, io::ErrEOF},
      {at_bound + "ab", kTakeLast, ErrTooLong},
      {at_bound + "\n", kDropLast, io::ErrEOF},
      {at_bound + "a\n", kDropLast, ErrTooLong},
      {std::string(15, 'b') + "\n", one_buffer, io::ErrEOF},
      {std::string(16, 'b'), one_buffer, ErrTooLong},
      {"data: 0123456789\n\n", small_data, io::ErrEOF},
      {"data: 0123456789a\n\n", small_data, ErrTooLong},
      // Short lines that add up past the bound, joining newlines counted.
      {"data: 01234\ndata: 5678\n\n", small_data, io::ErrEOF},
      {"data: 01234\ndata: 56789\n\n", small_data, ErrTooLong},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {1u, 7u, 100u}) {
      Outcome got = Frame(c.Input, c.Options, step);
      EXPECT_TRUE(Is(got.End, c.End)) << c.Input << " by " << step << ": " << got.End.Message();
    }
  }
}

TEST(EventStreamTest, SourceErrorsPassThrough) {
  class Failing : public io::Reader {
   public:
    io::ReadResult Read(std::span<char> buf) override {
      if (sent_) {
        return {0, Boom};
      }
      sent_ = true;
      std::string_view part = "data: a\n\ndata: b";
      part.copy(buf.data(), part.size());
      return {part.size(), {}};
    }
    const Error Boom = Error::New("connection reset");

   private:
    bool sent_ = false;
  } src;
  Framer framer(src, {.BufferSize = 64, .MaxLine = 64});
  std::string data;
  ASSERT_FALSE(framer.Next(data));
  EXPECT_EQ(data, "a");
  EXPECT_TRUE(Is(framer.Next(data), src.Boom));
}

}  // namespace
}  // namespace corvane::eventstream
