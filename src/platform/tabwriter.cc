#include "platform/tabwriter.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace corvane::tabwriter {
namespace {

struct Line {
  std::vector<std::string_view> Cells;  // the last one is the unterminated rest of the line
  bool Newline = false;                 // the line ended with "\n"
};

class Formatter {
 public:
  Formatter(std::vector<Line> lines, std::size_t padding)
      : lines_(std::move(lines)), padding_(padding) {}

  std::string Run() {
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Lines [begin, end) are aligned over the columns already fixed in widths_; each run of
  // lines with a cell in the next column fixes that column's width and recurses.
  void Format(std::size_t begin, std::size_t end) {
    const std::size_t column = widths_.size();
    std::size_t done = begin;
    for (std::size_t i = begin; i < end; ++i) {
      if (column + 1 >= lines_[i].Cells.size()) {
        continue;
      }
      Emit(done, i);
      std::size_t width = 0;
      std::size_t j = i;
      for (; j < end && column + 1 < lines_[j].Cells.size(); ++j) {
        width = std::max(width, text::RuneCount(lines_[j].Cells[column]) + padding_);
      }
      widths_.push_back(width);
      Format(i, j);
      widths_.pop_back();
      done = j;
      i = j - 1;
    }
    Emit(done, end);
  }

  void Emit(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Line& line = lines_[i];
      for (std::size_t c = 0; c < line.Cells.size(); ++c) {
        out_.append(line.Cells[c]);
        if (c < widths_.size()) {
          const std::size_t w = text::RuneCount(line.Cells[c]);
          out_.append(widths_[c] > w ? widths_[c] - w : 0, ' ');
        }
      }
      if (line.Newline) {
        out_.push_back('\n');
      }
    }
  }

  std::vector<Line> lines_;
  std::size_t padding_;
  std::vector<std::size_t> widths_;
  std::string out_;
};

}  // namespace

std::string Align(std::string_view text, std::size_t padding) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view body = text.substr(0, nl);
    Line line;
    line.Newline = nl != std::string_view::npos;
    text = line.Newline ? text.substr(nl + 1) : std::string_view();
    for (;;) {
      const std::size_t tab = body.find('\t');
      line.Cells.push_back(body.substr(0, tab));
      if (tab == std::string_view::npos) {
        break;
      }
      body = body.substr(tab + 1);
    }
    lines.push_back(std::move(line));
  }
  return Formatter(std::move(lines), padding).Run();
}

Error Writer::Flush() {
  std::string aligned = Align(buf_, padding_);
  buf_.clear();
  return out_.Write(aligned);
}

}  // namespace corvane::tabwriter
