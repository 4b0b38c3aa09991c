// Fuzzes the readers of a chat answer: the event-stream framing and delta reader, and the
// JSON completion reader. Input: one byte choosing the reader and how the source hands out
// its bytes, then the body.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "client/chat_reply.h"
#include "platform/io.h"

namespace {

using namespace corvane;

// Hands out at most `piece` bytes per read, so lines and events arrive cut anywhere.
class PieceReader : public io::Reader {
 public:
  PieceReader(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  io::ReadResult Read(std::span<char> buf) override {
    if (data_.empty()) {
      return {0, io::ErrEOF};
    }
    const std::size_t n = std::min({buf.size(), piece_, data_.size()});
    data_.copy(buf.data(), n);
    data_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

std::string Stream(std::string_view body, std::size_t piece, std::string* err) {
  PieceReader r(body, piece);
  io::StringWriter out;
  *err = client::ReadChatStream(r, out).Message();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 1) {
    PieceReader r(body, body.size() + 1);
    io::StringWriter out;
    (void)client::ReadChatReply(r, out);
    return 0;
  }
  // However the stream is cut into reads, it gives the same text and the same outcome.
  const std::size_t piece = 1 + mode / 2 % 13;
  std::string whole_err;
  std::string cut_err;
  if (Stream(body, piece, &cut_err) != Stream(body, body.size() + 1, &whole_err) ||
      cut_err != whole_err) {
    __builtin_trap();
  }
  return 0;
}
