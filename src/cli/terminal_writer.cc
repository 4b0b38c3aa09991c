#include "cli/terminal_writer.h"

#include "platform/text.h"

namespace corvane::cli {
namespace {

// The length of the sequence that lead byte b starts, or 0 when b does not start one.
std::size_t SequenceLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) {
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    return 4;
  }
  return 0;
}

// Where an unfinished sequence at the end of s starts, or s.size() when there is none.
std::size_t UnfinishedFrom(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) {
      continue;  // a continuation byte: look further back for its lead
    }
    const std::size_t want = SequenceLength(b);
    return want > back ? s.size() - back : s.size();
  }
  return s.size();
}

}  // namespace

Error TerminalWriter::Write(std::string_view data) {
  std::string joined = std::move(tail_);
  tail_.clear();
  joined.append(data);
  const std::size_t cut = UnfinishedFrom(joined);
  tail_ = joined.substr(cut);
  joined.resize(cut);
  if (joined.empty()) {
    return {};
  }
  return out_.Write(text::TerminalText(joined));
}

Error TerminalWriter::Flush() {
  if (tail_.empty()) {
    return {};
  }
  std::string rest = std::move(tail_);
  tail_.clear();
  return out_.Write(text::TerminalText(rest));
}

}  // namespace corvane::cli
