#include "platform/logx/access.h"

#include <array>
#include <chrono>
#include <unordered_map>

namespace corvane::logx {
namespace {

// Recorders attached to requests in flight, by request address.
struct Registry {
  std::mutex Mu;
  std::unordered_map<const http::Request*, std::shared_ptr<RouteRecorder>> Recorders;
};

Registry& Recorders() {
  static Registry* registry = new Registry();  // never destroyed: used until exit
  return *registry;
}

std::shared_ptr<RouteRecorder> RecorderFor(const http::Request& req) {
  Registry& r = Recorders();
  std::lock_guard<std::mutex> lock(r.Mu);
  auto it = r.Recorders.find(&req);
  return it == r.Recorders.end() ? nullptr : it->second;
}

}  // namespace

RouteRecorderScope::RouteRecorderScope(const http::Request& req,
                                       std::shared_ptr<RouteRecorder> recorder)
    : req_(&req) {
  Registry& r = Recorders();
  std::lock_guard<std::mutex> lock(r.Mu);
  r.Recorders[req_] = std::move(recorder);
}

RouteRecorderScope::~RouteRecorderScope() {
  Registry& r = Recorders();
  std::lock_guard<std::mutex> lock(r.Mu);
  r.Recorders.erase(req_);
}

std::string MethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kKnown = {
      "GET", "PUT", "HEAD", "POST", "PATCH", "TRACE", "DELETE", "CONNECT", "OPTIONS"};
  for (std::string_view known : kKnown) {
    if (method == known) {
      return std::string(known);
    }
  }
  return "OTHER";
}

void SetErrorCode(http::ResponseWriter& w, std::string_view code) {
  http::ResponseWriter* cur = &w;
  while (cur != nullptr) {
    if (auto* sw = dynamic_cast<StatusWriter*>(cur)) {
      sw->SetErrorCode(code);
      return;
    }
    cur = cur->Unwrap();
  }
}

http::Handler Access(http::Handler next, std::shared_ptr<Logger> logger) {
  if (!logger) {
    return next;
  }
  return [next = std::move(next), logger = std::move(logger)](http::ResponseWriter& w,
                                                              http::Request& req) {
    const auto start = std::chrono::steady_clock::now();
    StatusWriter sw(w);
    next(sw, req);
    if (sw.Aborted()) {
      return;
    }
    std::string route =
        req.Pattern.empty() ? MethodLabel(req.Method) + " (unmatched)" : req.Pattern;
    if (auto recorder = RecorderFor(req)) {
      recorder->Store(route);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (sw.ErrorCode().empty()) {
      logger->Info("http", {Attr::String("route", std::move(route)),
                            Attr::Int("status", sw.Status()), Attr::Int("ms", ms)});
    } else {
      logger->Info("http",
                   {Attr::String("route", std::move(route)), Attr::Int("status", sw.Status()),
                    Attr::Int("ms", ms), Attr::String("error_code", sw.ErrorCode())});
    }
  };
}

}  // namespace corvane::logx
