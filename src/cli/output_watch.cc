#include "cli/output_watch.h"

namespace corvane::cli {

const Error ErrOutputLost = Error::New("could not write the output");

Error OutputWatch::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (err_) {
    return err_;
  }
  if (Error err = inner_.Write(data)) {
    err_ = Error::Join(ErrOutputLost.Message() + ": " + err.Message(), {ErrOutputLost, err});
  }
  return err_;
}

Error OutputWatch::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool OutputWatch::MarkReported() {
  std::lock_guard lock(mu_);
  const bool before = reported_;
  reported_ = true;
  return before;
}

Error ClosedWriter::Write(std::string_view /*data*/) {
  return Error::New("standard output is closed");
}

}  // namespace corvane::cli
