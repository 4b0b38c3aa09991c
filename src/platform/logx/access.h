#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/logx/logger.h"

// The access log of a server: one "http" record per request with the route that served it,
// the status, the duration and, for refused requests, a short error code. A record names the
// route by its pattern, never by the requested path: paths, queries, headers, bodies,
// addresses, keys and tokens never reach the log.
namespace corvane::logx {

// Wraps next so that every request it completes is logged at info level:
//   msg=http route=<pattern> status=<int> ms=<int> [error_code=<code>]
// The route is the router's pattern recorded on the request, or "<METHOD> (unmatched)" when
// none was. A response that next aborts is not logged (whoever aborts it says why). With no
// logger the result is next itself.
http::Handler Access(http::Handler next, std::shared_ptr<Logger> logger);

// Attaches an error code to the record of the request that w answers. w may be the writer
// Access handed out or any writer wrapping it; on a writer outside Access nothing happens.
void SetErrorCode(http::ResponseWriter& w, std::string_view code);

// The method when it is one of the standard nine, else "OTHER", so a client cannot put
// text of its choice into the log through the method.
std::string MethodLabel(std::string_view method);

// The ResponseWriter Access hands to the handler: it records the status and the error code
// and passes everything on. One per request, never shared.
class StatusWriter : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& inner) : inner_(inner) {}

  http::Header& Header() override { return inner_.Header(); }
  // Every call is recorded, also one the wrapped writer ignores, so "404 then 500" logs 500.
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  Error Write(std::string_view data) override { return inner_.Write(data); }
  Error Flush() override { return inner_.Flush(); }
  void Abort() override {
    aborted_ = true;
    inner_.Abort();
  }
  void AbortWhenRead(std::chrono::milliseconds grace) override {
    aborted_ = true;
    inner_.AbortWhenRead(grace);
  }
  http::ResponseWriter* Unwrap() override { return &inner_; }

  int Status() const { return status_; }
  const std::string& ErrorCode() const { return error_code_; }
  bool Aborted() const { return aborted_; }
  void SetErrorCode(std::string_view code) { error_code_ = code; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 200;  // a body written without a status goes out as 200
  std::string error_code_;
  bool aborted_ = false;
};

// Lets a layer outside Access learn the route label Access logged for a request, for
// example to count requests per route. Safe to read from another thread while the request
// runs.
class RouteRecorder {
 public:
  // The label, once Access has logged the request.
  std::optional<std::string> Route() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!set_) {
      return std::nullopt;
    }
    return route_;
  }
  void Store(std::string route) {
    std::lock_guard<std::mutex> lock(mu_);
    route_ = std::move(route);
    set_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::string route_;
  bool set_ = false;
};

// Attaches a recorder to one request for as long as this object lives; Access, serving that
// request object within the scope, stores its route label in the recorder. Scopes are
// keyed by the request's address, so the request must outlive the scope.
class RouteRecorderScope {
 public:
  RouteRecorderScope(const http::Request& req, std::shared_ptr<RouteRecorder> recorder);
  ~RouteRecorderScope();
  RouteRecorderScope(const RouteRecorderScope&) = delete;
  RouteRecorderScope& operator=(const RouteRecorderScope&) = delete;

 private:
  const http::Request* req_;
};

}  // namespace corvane::logx
