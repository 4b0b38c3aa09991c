#pragma once

#include <string>
#include <string_view>

#include "platform/http/response_writer.h"

namespace corvane::http {

// A ResponseWriter that keeps everything in memory, for handlers run without a server.
class ResponseRecorder : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override;
  void Abort() override { aborted_ = true; }
  void AbortWhenRead(std::chrono::milliseconds grace) override {
    grace_ = grace;
    aborted_ = true;
  }

  // The status sent (200 when a body was written without one; 0 while nothing was sent).
  int Status() const { return status_; }
  // The headers as they were when the response started (the live map before that).
  const http::Header& SentHeader() const { return wrote_ ? snapshot_ : header_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }
  bool Aborted() const { return aborted_; }
  // The grace given by AbortWhenRead; zero after a plain Abort.
  std::chrono::milliseconds AbortGrace() const { return grace_; }

 private:
  void Start();

  http::Header header_;
  http::Header snapshot_;
  int status_ = 0;
  bool wrote_ = false;
  std::string body_;
  int flushes_ = 0;
  bool aborted_ = false;
  std::chrono::milliseconds grace_{0};
};

}  // namespace corvane::http
