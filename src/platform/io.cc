#include "platform/io.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/io_system.h"

namespace corvane::io {

ReadResult FdReader::Read(std::span<char> buf) {
  if (buf.empty()) {
    return {};
  }
  for (;;) {
    const long n = detail::ReadOnce(fd_, buf.data(), buf.size());
    if (n > 0) {
      return {static_cast<std::size_t>(n), {}};
    }
    if (n == 0) {
      return {0, ErrEOF};
    }
    if (errno == EINTR) {
      continue;
    }
    return {0, Error::New(fmt::format("read: {}", std::strerror(errno)))};
  }
}

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const long n = detail::WriteOnce(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::New(fmt::format("write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrBufferFull = Error::New("bufio: buffer full");
const Error ErrClosed = Error::New("read from closed body");

Result<std::string> ReadAtMost(Reader& reader, std::size_t max) {
  std::string out;
  std::size_t chunk = 32 * 1024;
  while (out.size() < max) {
    std::size_t want = std::min(chunk, max - out.size());
    std::size_t old = out.size();
    out.resize(old + want);
    ReadResult r = reader.Read(std::span<char>(out.data() + old, want));
    out.resize(old + r.N);
    if (r.Err) {
      if (Is(r.Err, ErrEOF)) {
        break;
      }
      return Fail(r.Err);
    }
    if (chunk < 1024 * 1024) {
      chunk *= 2;
    }
  }
  return out;
}

Error ReadFull(Reader& reader, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ReadResult r = reader.Read(buf.subspan(got));
    got += r.N;
    if (r.Err) {
      if (got == buf.size()) {
        return {};
      }
      if (Is(r.Err, ErrEOF)) {
        return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      }
      return r.Err;
    }
  }
  return {};
}

ReadResult StringReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) {
    return {0, ErrEOF};
  }
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

BufferedReader::BufferedReader(Reader& src, std::size_t size) : src_(src), buf_(size, '\0') {}

void BufferedReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A few empty reads in a row are tolerated, like bufio; then give up with an error.
  for (int i = 0; i < 100 && end_ < buf_.size(); ++i) {
    ReadResult r = src_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    end_ += r.N;
    if (r.Err) {
      err_ = r.Err;
      return;
    }
    if (r.N > 0) {
      return;
    }
  }
  if (end_ < buf_.size()) {
    err_ = Error::New("multiple Read calls return no data or error");
  }
}

std::pair<std::string_view, Error> BufferedReader::ReadSlice(char delim) {
  std::size_t scanned = 0;
  for (;;) {
    std::string_view avail(buf_.data() + start_, end_ - start_);
    std::size_t pos = avail.find(delim, scanned);
    if (pos != std::string_view::npos) {
      start_ += pos + 1;
      return {avail.substr(0, pos + 1), {}};
    }
    scanned = avail.size();
    if (err_) {
      Error err = err_;
      err_ = {};
      start_ = end_;
      return {avail, err};
    }
    if (avail.size() >= buf_.size()) {
      start_ = end_;
      return {avail, ErrBufferFull};
    }
    Fill();
  }
}

ReadResult BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) {
    return {};
  }
  if (start_ == end_) {
    if (err_) {
      Error err = err_;
      err_ = {};
      return {0, err};
    }
    // Large reads bypass the buffer.
    if (buf.size() >= buf_.size()) {
      return src_.Read(buf);
    }
    start_ = end_ = 0;
    Fill();
    if (start_ == end_) {
      Error err = err_;
      err_ = {};
      return {0, err};
    }
  }
  std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return {n, {}};
}

}  // namespace corvane::io
