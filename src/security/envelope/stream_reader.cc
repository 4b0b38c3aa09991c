#include "security/envelope/stream_reader.h"

#include <cstring>

#include "security/envelope/base64url.h"
#include "security/envelope/errors.h"
#include "security/envelope/wire.h"

namespace corvane::envelope {

namespace {

// One buffer of kStreamBufferSize bytes: room for the longest valid event line (its data
// text plus the field name and line end) with margin. Lines never grow past it, so each is
// read in place; a longer one is refused rather than buffered without bound. A last line
// without its line end is dropped with the event it belongs to: only a whole event counts.
constexpr eventstream::Options kFraming{.buffer_size = kStreamBufferSize,
                                        .max_line = kStreamBufferSize,
                                        .max_data = kMaxEventText,
                                        .take_unterminated_line = false};

Error ReadError(const Error& err) {
  return Error::Wrap("envelope: read sealed stream: " + err.Message(), err);
}

}  // namespace

StreamReader::StreamReader(std::unique_ptr<io::ReadCloser> body, hpke::Aead aead, std::string aad)
    : body_(std::move(body)),
      events_(*body_, kFraming),
      aead_(std::move(aead)),
      aad_(std::move(aad)) {}

void StreamReader::Close() {
  if (body_) {
    body_->Close();
  }
}

io::ReadResult StreamReader::Read(std::span<char> buf) {
  if (buf.empty()) {
    return {};
  }
  for (;;) {
    if (pending_off_ < pending_.size()) {
      std::size_t n = std::min(buf.size(), pending_.size() - pending_off_);
      std::memcpy(buf.data(), pending_.data() + pending_off_, n);
      pending_off_ += n;
      return {n, {}};
    }
    if (err_) {
      return {0, err_};
    }
    err_ = Next();
  }
}

Error StreamReader::ReadEvent(std::string& data) {
  for (;;) {
    if (Error err = events_.Next(data)) {
      return Is(err, eventstream::ErrTooLong) ? ErrLineTooLong : err;
    }
    // An event of empty data carries nothing to open: it is skipped like a comment.
    if (!data.empty()) {
      return {};
    }
  }
}

Error StreamReader::Next() {
  Error err = ReadEvent(data_);
  if (done_) {
    if (!err) {
      return ErrAfterEnd;
    }
    return Is(err, io::ErrEOF) ? io::ErrEOF : ReadError(err);
  }
  if (err) {
    if (Is(err, io::ErrEOF) || Is(err, io::ErrUnexpectedEOF)) {
      return ErrStreamCut;
    }
    return ReadError(err);
  }

  std::string_view text = StripLineBreaks(data_, scratch_);
  auto size = Base64URLDecodedSize(text.size());
  if (!size || *size < kMinEvent || *size > kMaxEvent) {
    return ErrNotOpened;
  }
  decoded_.resize(*size);
  if (!Base64URLDecodeTo(text, decoded_)) {
    return ErrNotOpened;
  }
  std::string_view nonce(decoded_.data(), kNonceSize);
  std::string expected = chunkNonce(counter_, false);
  if (std::memcmp(nonce.data(), expected.data(), kNonceSize - 1) != 0 ||
      static_cast<unsigned char>(nonce[kNonceSize - 1]) > 1) {
    return ErrEventOrder;
  }
  std::string_view ciphertext(decoded_.data() + kNonceSize, *size - kNonceSize);
  pending_.resize(ciphertext.size() - kTagSize);
  pending_off_ = 0;
  if (!aead_.OpenTo(nonce, aad_, ciphertext, pending_)) {
    pending_.clear();
    return ErrNotOpened;
  }
  std::int64_t plain = unpad(pending_, chunkSize);
  if (plain < 0) {
    pending_.clear();
    return NotPaddedError();
  }
  pending_.resize(static_cast<std::size_t>(plain));
  ++counter_;
  done_ = nonce[kNonceSize - 1] == 1;
  return {};
}

}  // namespace corvane::envelope
