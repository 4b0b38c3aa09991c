#include "platform/http/request.h"

#include <algorithm>

namespace corvane::http {

const Error ErrBodyTooLarge = Error::New("http: request body too large");

io::ReadResult MaxBytesReader::Read(std::span<char> buf) {
  if (err_) {
    return {0, err_};
  }
  if (buf.empty()) {
    return {};
  }
  // Ask for one byte beyond the limit so that "exactly the limit" and "more" differ.
  std::size_t want = buf.size();
  if (left_ + 1 < static_cast<std::int64_t>(want)) {
    want = static_cast<std::size_t>(left_ + 1);
  }
  io::ReadResult r = src_.Read(buf.first(want));
  if (static_cast<std::int64_t>(r.N) <= left_) {
    left_ -= static_cast<std::int64_t>(r.N);
    if (r.Err) {
      err_ = r.Err;
    }
    return r;
  }
  std::size_t n = static_cast<std::size_t>(left_);
  left_ = 0;
  err_ = ErrBodyTooLarge;
  return {n, err_};
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  // Copies the runs between escapes whole: a path is mostly plain characters, and a request
  // target may run to the server's header limit.
  std::size_t i = 0;
  while (i < escaped.size()) {
    std::size_t pct = escaped.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(escaped.substr(i));
      break;
    }
    out.append(escaped.substr(i, pct - i));
    if (pct + 2 >= escaped.size()) {
      return Fail(Error::New("invalid URL escape in path"));
    }
    int hi = HexValue(escaped[pct + 1]);
    int lo = HexValue(escaped[pct + 2]);
    if (hi < 0 || lo < 0) {
      return Fail(Error::New("invalid URL escape in path"));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = pct + 3;
  }
  return out;
}

Request::Request() : Request("GET", "/") {}

Request::Request(std::string m, std::string t) : Method(std::move(m)), Target(std::move(t)) {
  auto q = Target.find('?');
  RawPath = Target.substr(0, q);
  auto decoded = PathUnescape(RawPath);
  Path = decoded ? *decoded : RawPath;
  if (q != std::string::npos) {
    Query = Target.substr(q + 1);
  }
  SetBody(std::make_unique<io::StringReader>(""));
}

std::string Request::PathValue(std::string_view name) const {
  auto it = PathValues.find(std::string(name));
  return it == PathValues.end() ? std::string() : it->second;
}

void Request::SetBody(std::unique_ptr<io::Reader> body) {
  source_ = std::move(body);
  body_.reset();
}

void Request::LimitBody(std::int64_t limit) {
  io::Reader& src = body_ ? *body_ : *source_;
  auto limited = std::make_unique<MaxBytesReader>(src, limit);
  // The previous reader stays alive under the new one.
  if (body_) {
    struct Chain : io::Reader {
      std::unique_ptr<io::Reader> Inner;
      std::unique_ptr<io::Reader> Outer;
      io::ReadResult Read(std::span<char> buf) override { return Outer->Read(buf); }
    };
    auto chain = std::make_unique<Chain>();
    chain->Inner = std::move(body_);
    chain->Outer = std::move(limited);
    body_ = std::move(chain);
  } else {
    body_ = std::move(limited);
  }
}

Result<std::string> ReadBody(Request& req, std::int64_t limit) {
  MaxBytesReader limited(req.Body(), limit);
  std::string out;
  // A declared length within the limit sizes the buffer once: a large body is then neither
  // copied while it grows nor left with up to twice its size in spare capacity.
  if (req.ContentLength > 0 && req.ContentLength <= limit) {
    out.reserve(static_cast<std::size_t>(req.ContentLength));
  }
  char buf[32 * 1024];
  for (;;) {
    io::ReadResult r = limited.Read(buf);
    out.append(buf, r.N);
    if (r.Err) {
      if (Is(r.Err, io::ErrEOF)) {
        return out;
      }
      return Fail(r.Err);
    }
  }
}

}  // namespace corvane::http
