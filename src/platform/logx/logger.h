#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/io.h"

// A structured text logger: one line per record,
//   time=2026-12-16T09:41:07.123+01:00 level=INFO msg=http route="POST /v1/messages" status=200
// with local time to the millisecond. A key or value is quoted (Go %q style) when it is
// empty or holds a space, '"', '=' or a character that is not printable, so a value from
// outside can never start a new line or forge another attribute.
namespace corvane::logx {

enum class Level { kInfo, kWarn };

// One key=value pair of a record.
struct Attr {
  std::string Key;
  std::variant<std::string, std::int64_t> Value;

  static Attr String(std::string key, std::string value) {
    return {std::move(key), std::move(value)};
  }
  static Attr Int(std::string key, std::int64_t value) { return {std::move(key), value}; }
};

// Safe for concurrent use: each record is formatted and written whole under a lock, so
// lines of different threads never interleave. Write errors are ignored; logging never
// fails the work it describes. Does not own out.
class Logger {
 public:
  struct Options {
    // The clock and the local offset from UTC at an instant; tests fix both.
    std::function<std::chrono::system_clock::time_point()> Now;
    std::function<std::chrono::seconds(std::chrono::system_clock::time_point)> UtcOffset;
  };

  explicit Logger(io::Writer& out) : Logger(out, Options{}) {}
  Logger(io::Writer& out, Options options);

  void Log(Level level, std::string_view msg, std::span<const Attr> attrs);
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }

 private:
  std::mutex mu_;
  io::Writer& out_;
  Options options_;
};

// The text as it appears after "key=": as it is, or quoted when it needs to be.
std::string FormatValue(std::string_view s);

}  // namespace corvane::logx
