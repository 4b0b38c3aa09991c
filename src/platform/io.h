#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

// Byte streams. Bytes are `char` throughout the project; binary data lives in std::string.
namespace corvane::io {

extern const Error ErrEOF;            // "EOF": the normal end of a stream
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": the stream ended inside a unit
extern const Error ErrBufferFull;     // "bufio: buffer full"
extern const Error ErrClosed;         // "read from closed body"

struct ReadResult {
  std::size_t N = 0;
  Error Err;  // ErrEOF at the end; n may be non-zero together with an error
};

// A source of bytes. Read fills at most buf.size() bytes; it returns n > 0 or an error
// (or both). Not thread-safe unless an implementation says so.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
};

// A reader owning a resource (a network body, a file). Close releases it and may be called
// from another thread to stop a blocked Read; it is idempotent.
class ReadCloser : public Reader {
 public:
  virtual void Close() = 0;
};

// A sink of bytes. Write writes all of data or returns an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// Reads until EOF or until max bytes are in, whichever is first; reaching max is not an
// error (callers that need "more than max" read max+1 and compare).
Result<std::string> ReadAtMost(Reader& reader, std::size_t max);

// Reads exactly buf.size() bytes: ErrEOF when nothing was read, ErrUnexpectedEOF when the
// stream ended part-way.
Error ReadFull(Reader& reader, std::span<char> buf);

class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<char> buf) override;
  void Close() override {}

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& str() const { return data_; }

 private:
  std::string data_;
};

// Reads a file descriptor it does not own (EINTR retried).
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ReadResult Read(std::span<char> buf) override;
  int FD() const { return fd_; }

 private:
  int fd_;
};

// Writes to a file descriptor it does not own (EINTR and short writes handled).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  int FD() const { return fd_; }

 private:
  int fd_;
};

// A buffered reader with Go bufio semantics for line-oriented parsing. It does not own src.
class BufferedReader : public Reader {
 public:
  BufferedReader(Reader& src, std::size_t size);

  // Returns the bytes up to and including delim. The view is valid until the next call.
  // If the buffer fills before delim: the full buffer and ErrBufferFull. If the stream ends
  // first: the remaining bytes and the stream's error (ErrEOF at a clean end).
  std::pair<std::string_view, Error> ReadSlice(char delim);
  ReadResult Read(std::span<char> buf) override;
  std::size_t Buffered() const { return end_ - start_; }

 private:
  void Fill();

  Reader& src_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  Error err_;
};

}  // namespace corvane::io
