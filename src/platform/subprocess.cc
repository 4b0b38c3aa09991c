#include "platform/subprocess.h"

namespace corvane::subprocess {

const Error ErrNotFound = Error::New("executable file not found in $PATH");
const Error ErrOutputTooLarge = Error::New("subprocess: output too large");

namespace {

// Backslashes are literal except before a double quote, where each pair stands for one; a
// quote they precede is escaped with one more.
void AppendQuoted(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string JoinCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      line += ' ';
    }
    AppendQuoted(line, argv[i]);
  }
  return line;
}

}  // namespace corvane::subprocess
