#include "request_log.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>

#include "platform/io.h"
#include "platform/text.h"
#include "security/envelope/key_info.h"

namespace corvane::devgateway {

namespace json = boost::json;

std::string RedactCredential(std::string_view value) {
  return "redacted sha256:" + envelope::FingerprintOf(value).substr(0, 16);
}

Error RequestLog::Open(const std::string& path) {
  if (path.empty()) {
    return {};
  }
  auto fd = fs::OpenForAppend(path);
  if (!fd) {
    return Error::New(fmt::format("open log {}: {}", path, std::strerror(fs::ErrnoOf(fd.error()))));
  }
  fd_ = std::move(*fd);
  return {};
}

RequestLog::~RequestLog() = default;

void RequestLog::Write(const http::Request& req, std::string_view fault,
                       const std::string* opened_body) {
  if (!fd_) {
    return;
  }
  json::object headers;
  for (const auto& [name, values] : req.Header.Entries()) {
    bool secret = text::EqualFoldASCII(name, "Authorization") ||
                  text::EqualFoldASCII(name, "X-Api-Key") || text::EqualFoldASCII(name, "Cookie") ||
                  text::EqualFoldASCII(name, "Proxy-Authorization");
    json::array list;
    for (const std::string& v : values) {
      list.emplace_back(secret ? RedactCredential(v) : text::ToValidUTF8(v));
    }
    headers[text::ToValidUTF8(name)] = std::move(list);
  }
  json::object line{{"method", text::ToValidUTF8(req.Method)},
                    {"path", text::ToValidUTF8(req.Path)},
                    {"raw_path", text::ToValidUTF8(req.RawPath)},
                    {"query", text::ToValidUTF8(req.Query)},
                    {"headers", std::move(headers)}};
  if (!fault.empty()) {
    line["fault"] = text::ToValidUTF8(fault);
  }
  if (opened_body) {
    // Kept as text: re-encoding the inner JSON could change how its numbers are written.
    line["sealed_body"] = text::ToValidUTF8(*opened_body);
  }
  std::string out = json::serialize(line);
  out.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  // A failed write loses the line; the gateway goes on serving.
  (void)io::FdWriter(fd_.get()).Write(out);
}

}  // namespace corvane::devgateway
