#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/http/request.h"

namespace corvane::devgateway {

// One JSON line per request in a file, so that tests can check what reached the gateway:
// method, path, query, headers, the fault switch in force and, for sealed requests, the
// opened body. Credentials are never written: the values of Authorization, X-Api-Key,
// Cookie and Proxy-Authorization are replaced by "redacted sha256:" and the first 16 hex
// digits of the SHA-256 of the value, enough for a test to tell which key arrived.
class RequestLog {
 public:
  // An empty path logs nothing. The file is created private (0600) or appended to.
  Error Open(const std::string& path);
  void Write(const http::Request& req, std::string_view fault, const std::string* opened_body);
  ~RequestLog();

 private:
  std::mutex mu_;
  fs::UniqueFd fd_;
};

// The form a credential takes in the log.
std::string RedactCredential(std::string_view value);

}  // namespace corvane::devgateway
