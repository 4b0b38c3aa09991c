#include "platform/http/connection.h"

#include <fmt/format.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <limits>
#include <vector>

#include "platform/http/connection_writer.h"
#include "platform/http/hangup_watch.h"
#include "platform/text.h"

namespace corvane::http {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using detail::ReasonPhrase;
using detail::WaitFd;

// The request body, pulled from the connection as the handler reads.
class Server::Conn::Body : public io::Reader {
 public:
  explicit Body(Conn& c) : c_(c) {}

  io::ReadResult Read(std::span<char> buf) override {
    if (err_) {
      return {0, err_};
    }
    auto& p = *c_.parser_;
    if (p.is_done()) {
      return {0, io::ErrEOF};
    }
    if (buf.empty()) {
      return {};
    }
    if (c_.expect_continue_) {
      c_.expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      net::write(c_.stream_, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        err_ = Error::New("http: request body: " + ec.message());
        return {0, err_};
      }
    }
    c_.stream_.SetReadDeadline(c_.body_deadline_);
    for (;;) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      p.get().body().more = true;
      error_code ec;
      try {
        bhttp::read_some(c_.stream_, c_.buffer_, p, ec);
      } catch (const std::exception& e) {
        err_ = Error::New(std::string("http: request body: ") + e.what());
        return {0, err_};
      }
      std::size_t n = buf.size() - p.get().body().size;
      if (ec == bhttp::error::need_buffer) {
        ec = {};
      }
      if (ec) {
        if (ec == net::error::timed_out) {
          err_ = Error::New("http: request body read timed out");
        } else if (ec == net::error::eof || ec == bhttp::error::partial_message ||
                   ec == bhttp::error::end_of_stream) {
          err_ = io::ErrUnexpectedEOF;
        } else {
          err_ = Error::New("http: request body: " + ec.message());
        }
        return {n, n > 0 ? Error() : err_};
      }
      if (n > 0) {
        return {n, {}};
      }
      if (p.is_done()) {
        return {0, io::ErrEOF};
      }
    }
  }

 private:
  Conn& c_;
  Error err_;
};

void Server::Conn::WriteSimple(int status, std::string_view body) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonPhrase(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(body);
  res.prepare_payload();
  stream_.SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
  error_code ec;
  bhttp::write(stream_, res, ec);
  stream_.SetWriteDeadline(std::nullopt);
}

Error Server::Conn::ParseTarget(Request& req) {
  const std::string& t = req.Target;
  std::string_view raw;
  if (!t.empty() && t.front() == '/') {
    raw = t;
  } else if (t == "*") {
    req.RawPath = req.Path = "*";
    return {};
  } else if (req.Method == "CONNECT") {
    // Authority form: the target names host and port only.
    req.Host = t;
    req.RawPath.clear();
    req.Path.clear();
    return {};
  } else {
    auto url = boost::urls::parse_absolute_uri(t);
    if (!url || !url->has_authority()) {
      return Error::New("malformed request target");
    }
    req.AbsoluteForm = true;
    req.Host = std::string(url->encoded_host_and_port());
    std::string path(url->encoded_path());
    req.RawPath = path.empty() ? "/" : path;
    req.Query = url->has_query() ? std::string(url->encoded_query()) : "";
    auto decoded = PathUnescape(req.RawPath);
    if (!decoded) {
      return decoded.error();
    }
    req.Path = std::move(*decoded);
    return {};
  }
  auto q = raw.find('?');
  req.RawPath = std::string(raw.substr(0, q));
  req.Query = q == std::string_view::npos ? "" : std::string(raw.substr(q + 1));
  auto decoded = PathUnescape(req.RawPath);
  if (!decoded) {
    return decoded.error();
  }
  req.Path = std::move(*decoded);
  return {};
}

bool Server::Conn::WaitForRequest(bool first, Clock::time_point accepted) {
  if (buffer_.size() > 0) {
    return true;  // a pipelined request is already here
  }
  const ServerOptions& o = srv_.options_;
  std::optional<Clock::time_point> deadline;
  if (first) {
    auto limit = o.ReadHeaderTimeout.count() > 0 ? o.ReadHeaderTimeout : o.ReadTimeout;
    if (limit.count() > 0) {
      deadline = accepted + limit;
    }
  } else {
    auto limit = o.IdleTimeout.count() > 0 ? o.IdleTimeout : o.ReadTimeout;
    if (only_refused_ && o.RefusedIdleTimeout.count() > 0 &&
        (limit.count() == 0 || o.RefusedIdleTimeout < limit)) {
      limit = o.RefusedIdleTimeout;
    }
    if (limit.count() > 0) {
      deadline = Clock::now() + limit;
    }
  }
  return !WaitFd(fd_, sock::kIn, deadline);
}

bool Server::Conn::ServeOne(Clock::time_point start) {
  const ServerOptions& o = srv_.options_;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(o.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());

  std::optional<Clock::time_point> header_deadline;
  if (o.ReadHeaderTimeout.count() > 0) {
    header_deadline = start + o.ReadHeaderTimeout;
  } else if (o.ReadTimeout.count() > 0) {
    header_deadline = start + o.ReadTimeout;
  }
  body_deadline_.reset();
  if (o.ReadTimeout.count() > 0) {
    body_deadline_ = start + o.ReadTimeout;
  }
  stream_.SetReadDeadline(header_deadline);
  if (!ReadHeader() || !CheckFraming()) {
    return false;
  }

  auto& msg = parser_->get();
  Request req(std::string(msg.method_string()), std::string(msg.target()));
  req.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.RemoteAddr = remote_;
  int hosts = 0;
  for (const auto& field : msg) {
    std::string name(field.name_string());
    if (text::EqualFoldASCII(name, "Host")) {
      ++hosts;
    }
    req.Header.Add(name, std::string(field.value()));
  }
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) {
    WriteSimple(400, hosts > 1 ? "400 Bad Request: too many Host headers"
                               : "400 Bad Request: missing required Host header");
    return false;
  }
  req.Host = req.Header.Get("Host");
  if (Error err = ParseTarget(req)) {
    WriteSimple(400, "400 Bad Request: " + err.Message());
    return false;
  }
  if (parser_->chunked()) {
    req.ContentLength = -1;
  } else if (auto len = parser_->content_length()) {
    req.ContentLength = static_cast<std::int64_t>(*len);
  }
  expect_continue_ = msg.version() >= 11 &&
                     text::EqualFoldASCII(req.Header.Get("Expect"), "100-continue") &&
                     !parser_->is_done();
  req.SetBody(std::make_unique<Body>(*this));

  auto [ctx, cancel] = WithCancel(srv_.base_ctx_);
  ScopeGuard release(cancel);
  req.SetContext(ctx);
  Writer w(*this, req.Method == "HEAD", msg.version() == 10, !msg.keep_alive());
  {
    srv_.watcher_->Arm(watch_id_, cancel);
    ScopeGuard unwatch([&] { srv_.watcher_->Disarm(watch_id_); });
    try {
      srv_.handler_(w, req);
    } catch (const std::exception& e) {
      srv_.Log(fmt::format("http: handler for {} failed: {}", req.Method, e.what()));
      w.Abort();
    } catch (...) {
      srv_.Log("http: handler failed");
      w.Abort();
    }
  }
  // A handler whose request ended under it (the client hung up, or the server was closed)
  // may return without having answered. Completing its response would show the client a
  // 200 with an empty body, or a final chunk after a cut stream: neither is true.
  bool keep = false;
  if (ctx.Done()) {
    w.Abort();
  } else {
    keep = w.Finish();
  }
  return keep && parser_->is_done();
}

// Reads the request line and header block into parser_. False when the connection must end
// (any answer has then been sent).
bool Server::Conn::ReadHeader() {
  error_code ec;
  try {
    bhttp::read_header(stream_, buffer_, *parser_, ec);
  } catch (const std::length_error&) {
    // Beast stores a field's name and value in at most 64 KiB each and throws beyond that,
    // whatever the limit on the whole block.
    WriteSimple(431, "431 Request Header Fields Too Large");
    return false;
  } catch (const std::exception&) {
    WriteSimple(400, "400 Bad Request");
    return false;
  }
  if (!ec) {
    return true;
  }
  if (ec == bhttp::error::header_limit) {
    WriteSimple(431, "431 Request Header Fields Too Large");
  } else if (ec == net::error::timed_out || ec == net::error::eof ||
             ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
             ec.category() == boost::system::system_category()) {
    // Slow, silent or gone: nothing useful can be said.
  } else {
    WriteSimple(400, "400 Bad Request");
  }
  return false;
}

// The body's framing must be beyond doubt (RFC 9112 section 6): a Transfer-Encoding whose
// final coding is not chunked leaves the body's length unknown, and reading it as an empty
// body would serve the body as the next request. Only a lone "chunked" is understood.
bool Server::Conn::CheckFraming() {
  const auto& msg = parser_->get();
  std::vector<std::string> codings;
  bool present = false;
  for (const auto& field : msg) {
    if (!text::EqualFoldASCII(field.name_string(), "Transfer-Encoding")) {
      continue;
    }
    present = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
        item.remove_prefix(1);
      }
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
        item.remove_suffix(1);
      }
      if (!item.empty()) {
        codings.emplace_back(item);
      }
    }
  }
  if (!present) {
    return true;
  }
  if (msg.version() < 11) {
    WriteSimple(400, "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request");
    return false;
  }
  if (codings.empty() || !text::EqualFoldASCII(codings.back(), "chunked")) {
    WriteSimple(400, "400 Bad Request: the final transfer coding must be chunked");
    return false;
  }
  if (codings.size() > 1) {
    WriteSimple(501, "501 Not Implemented: unsupported transfer coding");
    return false;
  }
  if (!parser_->chunked()) {
    WriteSimple(400, "400 Bad Request: invalid Transfer-Encoding");
    return false;
  }
  return true;
}

void Server::Conn::Serve() {
  sock::SetNoDelay(fd_);
  watch_id_ = srv_.watcher_->Add(fd_);
  ScopeGuard unwatch([&] { srv_.watcher_->Remove(watch_id_); });
  Clock::time_point accepted = Clock::now();
  bool first = true;
  for (;;) {
    if (!WaitForRequest(first, accepted)) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(srv_.mu_);
      if (srv_.shutting_down_) {
        return;
      }
      Active = true;
    }
    Clock::time_point start = first ? accepted : Clock::now();
    first = false;
    bool keep = ServeOne(start);
    if (stream_.Stalled()) {
      // Said once: the connection ends here.
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(srv_.options_.WriteStallTimeout)
              .count();
      srv_.Log(
          fmt::format("http: the client{}{} took no answer bytes for {}; connection closed",
                      remote_.empty() ? "" : " at ", remote_,
                      ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms)));
      keep = false;
    }
    {
      std::lock_guard<std::mutex> lock(srv_.mu_);
      Active = false;
      srv_.cv_.notify_all();
      if (!keep || srv_.shutting_down_) {
        return;
      }
    }
  }
}

}  // namespace corvane::http
