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
  std::vector<std::string> events;
  Error end;
  bool in_event = false;
};

Outcome Frame(const std::string& input, const Options& options, std::size_t step = 3) {
  TrickleReader src(input, step);
  Framer framer(src, options);
  Outcome out;
  std::string data;
  while (!(out.end = framer.Next(data))) {
    out.events.push_back(data);
  }
  out.in_event = framer.InEvent();
  return out;
}

const Options kTakeLast{.buffer_size = 16, .max_line = 64};
const Options kDropLast{.buffer_size = 16, .max_line = 64, .take_unterminated_line = false};

TEST(EventStreamTest, Framing) {
  struct Case {
    std::string input;
    std::vector<std::string> events;
    bool in_event;  // at the end of input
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
      Outcome got = Frame(c.input, options);
      EXPECT_EQ(got.events, c.events) << c.input;
      EXPECT_TRUE(Is(got.end, io::ErrEOF)) << c.input << ": " << got.end.Message();
      EXPECT_EQ(got.in_event, c.in_event) << c.input;
    }
  }
}

TEST(EventStreamTest, ALastLineWithoutItsEndIsTakenOrDropped) {
  struct Case {
    std::string input;
    std::vector<std::string> taken;  // with take_unterminated_line
    bool taken_in_event;
    std::vector<std::string> dropped;  // without
    bool dropped_in_event;
  };
  const Case cases[] = {
      {"data: a\n\ndata: b", {"a"}, true, {"a"}, false},
      {"data: a\ndata: b", {}, true, {}, true},
      // Taken, the cut line is the blank line that ends the event.
      {"data: a\n\r", {"a"}, false, {}, true},
  };
  for (const Case& c : cases) {
    Outcome taken = Frame(c.input, kTakeLast);
    EXPECT_EQ(taken.events, c.taken) << c.input;
    EXPECT_EQ(taken.in_event, c.taken_in_event) << c.input;
    EXPECT_TRUE(Is(taken.end, io::ErrEOF)) << c.input;
    Outcome dropped = Frame(c.input, kDropLast);
    EXPECT_EQ(dropped.events, c.dropped) << c.input;
    EXPECT_EQ(dropped.in_event, c.dropped_in_event) << c.input;
    EXPECT_TRUE(Is(dropped.end, io::ErrEOF)) << c.input;
  }
}

// The line bound counts the line end. Where a cut last line is dropped, a line that fills the
// bound without an end is refused at once; where it is taken, it may end the input there.
TEST(EventStreamTest, LineAndDataBounds) {
  const std::string at_bound(63, 'a');  // with its "\n", exactly max_line
  struct Case {
    std::string input;
    Options options;
    Error end;
  };
  const Options small_data{.buffer_size = 16, .max_line = 64, .max_data = 10};
  const Options one_buffer{.buffer_size = 16, .max_line = 16, .take_unterminated_line = false};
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
      Outcome got = Frame(c.input, c.options, step);
      EXPECT_TRUE(Is(got.end, c.end)) << c.input << " by " << step << ": " << got.end.Message();
    }
  }
}

TEST(EventStreamTest, SourceErrorsPassThrough) {
  class Failing : public io::Reader {
   public:
    io::ReadResult Read(std::span<char> buf) override {
      if (sent_) {
        return {0, boom};
      }
      sent_ = true;
      std::string_view part = "data: a\n\ndata: b";
      part.copy(buf.data(), part.size());
      return {part.size(), {}};
    }
    const Error boom = Error::New("connection reset");

   private:
    bool sent_ = false;
  } src;
  Framer framer(src, {.buffer_size = 64, .max_line = 64});
  std::string data;
  ASSERT_FALSE(framer.Next(data));
  EXPECT_EQ(data, "a");
  EXPECT_TRUE(Is(framer.Next(data), src.boom));
}

}  // namespace
}  // namespace corvane::eventstream
