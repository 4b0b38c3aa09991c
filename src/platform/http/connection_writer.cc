#include "platform/http/connection_writer.h"

#include <fmt/format.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include "platform/text.h"

namespace corvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace detail {

std::string ReasonPhrase(int status) {
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known != bhttp::status::unknown) {
    std::string_view reason = bhttp::obsolete_reason(known);
    if (!reason.empty() && reason != "<unknown-status>") {
      return std::string(reason);
    }
  }
  return fmt::format("status code {}", status);
}

}  // namespace detail

namespace {

// Header values must not smuggle line breaks into the header block.
std::string SafeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') {
      return false;
    }
  }
  return true;
}

}  // namespace

using detail::ReasonPhrase;

void Server::Conn::Writer::WriteHeader(int status) {
  if (wrote_header_ || status_ != 0) {
    return;
  }
  if (status < 100 || status > 999) {
    c_.srv_.Log(fmt::format("http: invalid status code {}", status));
    return;
  }
  if (status < 200) {
    // Informational answers are not sent; the final status follows.
    return;
  }
  status_ = status;
}

Error Server::Conn::Writer::Write(std::string_view data) {
  if (failed_) {
    return failed_;
  }
  if (!wrote_header_) {
    if (Error err = SendHeader(false)) {
      return err;
    }
  }
  if (data.empty() || !body_allowed_) {
    return SendPendingHeader();
  }
  if (declared_ >= 0) {
    std::int64_t room = declared_ - written_;
    if (static_cast<std::int64_t>(data.size()) > room) {
      (void)SendPendingHeader();
      return ErrContentLength;
    }
  }
  // The header block, when still pending, leaves with the first piece of the body: one
  // system call and one segment instead of two for the usual small answer.
  error_code ec;
  const net::const_buffer head(pending_header_.data(), pending_header_.size());
  const net::const_buffer piece(data.data(), data.size());
  if (chunked_) {
    net::write(c_.stream_, beast::buffers_cat(head, bhttp::make_chunk(piece)), ec);
  } else {
    net::write(c_.stream_, beast::buffers_cat(head, piece), ec);
  }
  pending_header_.clear();
  if (ec) {
    return Broken(ec);
  }
  written_ += static_cast<std::int64_t>(data.size());
  return {};
}

Error Server::Conn::Writer::Flush() {
  if (failed_) {
    return failed_;
  }
  if (!wrote_header_) {
    if (Error err = SendHeader(false)) {
      return err;
    }
  }
  // Only a header block can wait here: every Write goes to the socket at once.
  return SendPendingHeader();
}

void Server::Conn::Writer::Abort() {
  if (!aborted_) {
    aborted_ = true;
    failed_ = ErrConnectionClosed;
    sock::Shutdown(c_.fd_, sock::Direction::kBoth);
  }
}

void Server::Conn::Writer::AbortWhenRead(std::chrono::milliseconds grace) {
  if (!failed_ && wrote_header_ && !SendPendingHeader()) {  // an abort sets failed_
    // The lingering close's byte bound, over the whole grace: a client reading the last
    // bytes sends nothing meanwhile, and is not cut for being quiet.
    ServerOptions::LingerLimits wait = c_.srv_.options_.Linger;
    wait.MaxTime = wait.Idle = grace;
    detail::DropInputUntilClientCloses(c_.fd_, wait);
  }
  Abort();
}

bool Server::Conn::Writer::Finish() {
  if (aborted_ || failed_) {
    return false;
  }
  if (!wrote_header_ && SendHeader(true)) {
    return false;
  }
  if (SendPendingHeader()) {
    return false;
  }
  if (chunked_) {
    error_code ec;
    net::write(c_.stream_, bhttp::make_chunk_last(), ec);
    if (ec) {
      return false;
    }
  }
  if (body_allowed_ && declared_ >= 0 && written_ < declared_) {
    // The client waits for bytes that will never come: only closing ends its wait.
    return false;
  }
  return !close_;
}

Error Server::Conn::Writer::Broken(const error_code& ec) {
  failed_ = Error::Wrap("http: connection closed: " + ec.message(), ErrConnectionClosed);
  return failed_;
}

Error Server::Conn::Writer::SendPendingHeader() {
  if (pending_header_.empty()) {
    return {};
  }
  error_code ec;
  net::write(c_.stream_, net::buffer(pending_header_.data(), pending_header_.size()), ec);
  pending_header_.clear();
  if (ec) {
    return Broken(ec);
  }
  return {};
}

Error Server::Conn::Writer::SendHeader(bool finishing) {
  wrote_header_ = true;
  int status = status_ == 0 ? 200 : status_;
  body_allowed_ = !(head_ || status == 204 || status == 304);
  header_.Del("Transfer-Encoding");
  std::string cl = header_.Get("Content-Length");
  if (header_.Has("Content-Length")) {
    std::int64_t v = -1;
    if (!cl.empty() && cl.size() < 19 && cl.find_first_not_of("0123456789") == std::string::npos) {
      v = std::stoll(cl);
    }
    if (v < 0) {
      c_.srv_.Log("http: invalid Content-Length " + text::Quote(cl) + " dropped");
      header_.Del("Content-Length");
    } else {
      declared_ = v;
    }
  }
  if (status == 204 || status == 304) {
    header_.Del("Content-Length");
    declared_ = -1;
  }
  if (text::EqualFoldASCII(header_.Get("Connection"), "close") || client_close_ ||
      c_.srv_.Stopping()) {
    close_ = true;
  }
  // A body the handler left unread stands between us and the next request.
  if (!c_.parser_->is_done()) {
    close_ = true;
  }
  if (declared_ < 0 && body_allowed_) {
    if (finishing) {
      header_.Set("Content-Length", "0");
      declared_ = 0;
    } else if (http10_) {
      close_ = true;  // the end of the connection marks the end of the body
    } else {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    }
  }
  if (close_) {
    header_.Set("Connection", "close");
  } else if (http10_) {
    header_.Set("Connection", "keep-alive");
  }
  if (status < 400 || status > 499) {
    c_.only_refused_ = false;
  }
  bhttp::response<bhttp::empty_body> res;
  try {
    res.version(http10_ ? 10 : 11);
    res.result(static_cast<unsigned>(status));
    res.reason(ReasonPhrase(status));
    for (const auto& [name, values] : header_.Entries()) {
      if (!ValidHeaderName(name)) {
        continue;
      }
      for (const std::string& v : values) {
        res.insert(name, SafeHeaderValue(v));
      }
    }
  } catch (const std::exception& e) {
    // Nothing has been sent: the client sees the connection close without an answer,
    // which is better than an answer that lacks one of its headers.
    c_.srv_.Log(fmt::format("http: response header not sent: {}", e.what()));
    failed_ = Error::Wrap(std::string("http: response header not sent: ") + e.what(),
                          ErrConnectionClosed);
    return failed_;
  }
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  sr.split(true);
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    std::size_t taken = 0;
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (net::const_buffer b : beast::buffers_range_ref(buffers)) {
        pending_header_.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
    });
    sr.consume(taken);
  }
  if (ec) {
    pending_header_.clear();
    return Broken(ec);
  }
  return {};
}

}  // namespace corvane::http
