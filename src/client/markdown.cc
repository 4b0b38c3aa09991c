#include "client/markdown.h"

namespace corvane::client {
namespace {

constexpr std::string_view kCodeOn = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBoldOn = "\x1b[1m";
constexpr std::string_view kBoldOff = "\x1b[22m";
constexpr std::string_view kFence = "```";

// The number of bytes at the end of s that begin a UTF-8 sequence still missing bytes
// (0 when s ends on a complete character or on bytes that can never become one).
std::size_t UnfinishedTail(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) {
      continue;  // a continuation byte: look further back for its lead
    }
    std::size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 4;
    }
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

Error MarkdownWriter::Write(std::string_view data) {
  raw_tail_.append(data);
  const std::size_t keep = UnfinishedTail(raw_tail_);
  pending_ += TerminalText(std::string_view(raw_tail_).substr(0, raw_tail_.size() - keep));
  raw_tail_.erase(0, raw_tail_.size() - keep);
  return Drain(false);
}

Error MarkdownWriter::Close() {
  pending_ += TerminalText(raw_tail_);
  raw_tail_.clear();
  if (Error err = Drain(true)) {
    return err;
  }
  return out_.Write(kReset);
}

Error MarkdownWriter::Emit(std::string_view bytes) {
  if (bytes.empty()) {
    return {};
  }
  return out_.Write(bytes);
}

// Writes pending_ as far as it can be told apart from the start of a marker. Ordinary bytes
// go out in runs; each run and each marker is removed from pending_ before it is written, so
// a failed write loses exactly that piece.
Error MarkdownWriter::Drain(bool final) {
  std::size_t i = 0;
  while (i < pending_.size()) {
    const char c = pending_[i];
    if (c != '`' && (c != '*' || code_)) {
      ++i;
      continue;
    }
    const std::string_view rest = std::string_view(pending_).substr(i);
    if (!final && (rest == "`" || rest == "``" || (!code_ && rest == "*"))) {
      break;  // may be the start of a marker: wait for the next piece
    }
    const bool fence = rest.starts_with(kFence);
    if (!fence && (code_ || !rest.starts_with("**"))) {
      ++i;  // a lone backtick or asterisk is ordinary text
      continue;
    }
    const std::string run = pending_.substr(0, i);
    pending_.erase(0, i);
    i = 0;
    if (Error err = Emit(run)) {
      return err;
    }
    std::string_view marker;
    if (fence) {
      code_ = !code_;
      marker = code_ ? kCodeOn : kReset;
      pending_.erase(0, kFence.size());
    } else {
      bold_ = !bold_;
      marker = bold_ ? kBoldOn : kBoldOff;
      pending_.erase(0, 2);
    }
    if (Error err = Emit(marker)) {
      return err;
    }
  }
  const std::string run = pending_.substr(0, i);
  pending_.erase(0, i);
  return Emit(run);
}

}  // namespace corvane::client
