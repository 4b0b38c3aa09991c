#include "platform/logx/logger.h"

#include "platform/text.h"
#include "platform/timefmt.h"

namespace corvane::logx {
namespace {

bool NeedsQuote(std::string_view s) {
  if (s.empty()) {
    return true;
  }
  while (!s.empty()) {
    const text::Rune r = text::DecodeRune(s);
    if (r.Value == ' ' || r.Value == '"' || r.Value == '=' || r.Value == text::kReplacement ||
        !text::IsPrint(r.Value)) {
      return true;
    }
    s.remove_prefix(r.Size);
  }
  return false;
}

void Append(std::string& line, std::string_view key, std::string_view value) {
  line.push_back(' ');
  line += FormatValue(key);
  line.push_back('=');
  line += FormatValue(value);
}

}  // namespace

std::string FormatValue(std::string_view s) {
  return NeedsQuote(s) ? text::Quote(s) : std::string(s);
}

Logger::Logger(io::Writer& out, Options options) : out_(out), options_(std::move(options)) {
  if (!options_.Now) {
    options_.Now = [] { return std::chrono::system_clock::now(); };
  }
  if (!options_.UtcOffset) {
    options_.UtcOffset = timefmt::LocalOffset;
  }
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  const auto now = options_.Now();
  std::string line = "time=" + timefmt::FormatRFC3339Millis(now, options_.UtcOffset(now));
  line += level == Level::kInfo ? " level=INFO" : " level=WARN";
  Append(line, "msg", msg);
  for (const Attr& a : attrs) {
    if (const auto* s = std::get_if<std::string>(&a.Value)) {
      Append(line, a.Key, *s);
    } else {
      Append(line, a.Key, std::to_string(std::get<std::int64_t>(a.Value)));
    }
  }
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  (void)out_.Write(line);
}

}  // namespace corvane::logx
