#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

// Framing of an event stream (text/event-stream): lines end in LF or CRLF, the "data" lines of
// one event are joined with LF, and a blank line dispatches the event. Comments (lines starting
// with ":") and every other field are ignored. The bytes come from a peer, so each bound is
// the caller's to choose and is enforced here before anything grows past it.
namespace corvane::eventstream {

// "event stream line too long": a line, or the data of one event, passed its bound.
extern const Error ErrTooLong;

struct Options {
  // The read buffer, allocated once.
  std::size_t BufferSize = 64u << 10;
  // The longest line, its line end included. A line longer than the buffer is gathered in a
  // second buffer up to this bound; when the bound is the buffer size, lines are never copied.
  std::size_t MaxLine = 64u << 10;
  // The most data one event may gather, its joining newlines included.
  std::size_t MaxData = std::numeric_limits<std::size_t>::max();
  // Whether a last line that the input ends before its line end is read as a line. When not,
  // it is dropped, and a line that reaches max_line without its end is refused at once, since
  // it could only end too long or be dropped.
  bool TakeUnterminatedLine = true;
};

// Reads events from a source it does not own. One thread.
class Framer {
 public:
  Framer(io::Reader& src, const Options& options);

  // Reads up to the end of the next event and sets data to its data. A blank line with no
  // data line before it dispatches nothing; "data" or "data:" alone gives an empty line of
  // data. Returns io::ErrEOF when the input ends (InEvent then tells whether it ended inside
  // an event), ErrTooLong past a bound, or the source's error as it came.
  Error Next(std::string& data);

  // True when data lines of an event that was not dispatched have been read.
  bool InEvent() const { return in_event_; }

 private:
  // The next line without its line end; the view is valid until the next call.
  Error ReadLine(std::string_view& line);

  io::BufferedReader br_;
  Options options_;
  std::string long_line_;  // the start of a line longer than the buffer
  bool in_event_ = false;
};

}  // namespace corvane::eventstream
