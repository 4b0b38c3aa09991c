#include "platform/event_stream.h"

namespace corvane::eventstream {

const Error ErrTooLong = Error::New("event stream line too long");

Framer::Framer(io::Reader& src, const Options& options)
    : br_(src, options.BufferSize), options_(options) {}

Error Framer::ReadLine(std::string_view& line) {
  long_line_.clear();
  for (;;) {
    auto [chunk, err] = br_.ReadSlice('\n');
    const std::size_t total = long_line_.size() + chunk.size();
    if (total > options_.MaxLine) {
      return ErrTooLong;
    }
    if (!err) {
      if (long_line_.empty()) {
        line = chunk;  // the common case: the line lies whole in the read buffer
      } else {
        long_line_.append(chunk);
        line = long_line_;
      }
      break;
    }
    if (Is(err, io::ErrBufferFull)) {
      if (total == options_.MaxLine && !options_.TakeUnterminatedLine) {
        return ErrTooLong;
      }
      long_line_.append(chunk);
      continue;
    }
    if (Is(err, io::ErrEOF) && options_.TakeUnterminatedLine && total > 0) {
      long_line_.append(chunk);
      line = long_line_;
      break;
    }
    return err;
  }
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return {};
}

Error Framer::Next(std::string& data) {
  data.clear();
  in_event_ = false;
  for (;;) {
    std::string_view line;
    if (Error err = ReadLine(line)) {
      return err;
    }
    if (line.empty()) {
      if (in_event_) {
        in_event_ = false;
        return {};
      }
      continue;
    }
    if (line.front() == ':') {
      continue;
    }
    const std::size_t colon = line.find(':');
    if (line.substr(0, colon) != "data") {
      continue;
    }
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) {
      value.remove_prefix(1);
    }
    if (in_event_) {
      data.push_back('\n');
    }
    data.append(value);
    in_event_ = true;
    if (data.size() > options_.MaxData) {
      return ErrTooLong;
    }
  }
}

}  // namespace corvane::eventstream
