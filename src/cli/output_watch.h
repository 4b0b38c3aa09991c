#pragma once

#include <mutex>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace corvane::cli {

// Marks a write to standard output that failed (a full disk, a closed or broken stream).
extern const Error ErrOutputLost;

// Standard output as the commands see it during a run: writes pass through, and the first
// failure is kept and ends every later write at once, so nothing follows a lost piece. The
// run tells of a kept failure at the end unless the failure reporter has told of it already,
// and never lets the run end with status 0. Thread-safe.
class OutputWatch : public io::Writer {
 public:
  explicit OutputWatch(io::Writer& inner) : inner_(inner) {}
  Error Write(std::string_view data) override;
  Error Err() const;
  io::Writer& Inner() const { return inner_; }
  // Records that the kept failure has been told to the user; returns whether it was already.
  bool MarkReported();

 private:
  io::Writer& inner_;
  mutable std::mutex mu_;
  Error err_;
  bool reported_ = false;
};

// Always fails: standard output when the process was started with it closed.
class ClosedWriter : public io::Writer {
 public:
  Error Write(std::string_view data) override;
};

}  // namespace corvane::cli
