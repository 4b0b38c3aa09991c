#include "platform/http/recorder.h"

namespace corvane::http {

void ResponseRecorder::Start() {
  if (!wrote_) {
    wrote_ = true;
    if (status_ == 0) {
      status_ = 200;
    }
    snapshot_ = header_;
  }
}

void ResponseRecorder::WriteHeader(int status) {
  if (!wrote_ && status_ == 0) {
    status_ = status;
    Start();
  }
}

Error ResponseRecorder::Write(std::string_view data) {
  if (aborted_) {
    return ErrConnectionClosed;
  }
  Start();
  body_.append(data);
  return {};
}

Error ResponseRecorder::Flush() {
  if (aborted_) {
    return ErrConnectionClosed;
  }
  Start();
  ++flushes_;
  return {};
}

}  // namespace corvane::http
