// Fuzzes the sealed event-stream reader: framing, base64url, numbering, end flag, padding.
// Input: one byte choosing the read piece size, then the stream text.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "security/envelope/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  if (size < 1) {
    return 0;
  }
  std::size_t piece = data[0] == 0 ? 100'000 : data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  envelope::Opener opener(fuzz::ReplyKey());
  http::Response resp;
  resp.StatusCode = 200;
  resp.Header.Set("Content-Type", "text/event-stream");
  resp.Header.Set("X-Corvane-Sealed", "1");
  resp.Body = std::make_unique<fuzz::PieceReader>(std::move(text), piece);
  auto opened = opener.Open(std::move(resp));
  if (!opened) {
    __builtin_trap();  // a sealed stream is always accepted for reading
  }
  std::string buf(4096, '\0');
  Error first;
  for (int i = 0; i < 1'000'000; ++i) {
    io::ReadResult r = opened->Body->Read(buf);
    if (r.Err) {
      first = r.Err;
      break;
    }
  }
  // A failure sticks.
  io::ReadResult again = opened->Body->Read(buf);
  if (again.N != 0 || !Is(again.Err, first)) {
    __builtin_trap();
  }
  return 0;
}
