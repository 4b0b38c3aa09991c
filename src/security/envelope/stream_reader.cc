#include "security/envelope/stream_reader.h"

#include <openssl/crypto.h>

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
constexpr eventstream::Options kFraming{.BufferSize = kStreamBufferSize,
                                        .MaxLine = kStreamBufferSize,
                                        .MaxData = kMaxEventText,
                                        .TakeUnterminatedLine = false};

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

bool StreamReader::DecodeEvent() {
  // Most events are one data line. The decoder refuses line breaks, so the text of an event
  // joined from several lines is decoded again without them only when the first try fails,
  // and the common case costs no scan for them.
  auto size = Base64URLDecodedSize(data_.size());
  if (size && *size >= kMinEvent && *size <= kMaxEvent) {
    decoded_.resize(*size);
    if (Base64URLDecodeTo(data_, decoded_)) {
      return true;
    }
  }
  std::string_view text = StripLineBreaks(data_, scratch_);
  if (text.size() == data_.size()) {
    return false;
  }
  size = Base64URLDecodedSize(text.size());
  if (!size || *size < kMinEvent || *size > kMaxEvent) {
    return false;
  }
  decoded_.resize(*size);
  return Base64URLDecodeTo(text, decoded_);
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

  if (!DecodeEvent()) {
    return ErrNotOpened;
  }
  const std::size_t size = decoded_.size();
  std::string_view nonce(decoded_.data(), kNonceSize);
  std::string expected = ChunkNonce(counter_, false);
  if (std::memcmp(nonce.data(), expected.data(), kNonceSize - 1) != 0 ||
      static_cast<unsigned char>(nonce[kNonceSize - 1]) > 1) {
    return ErrEventOrder;
  }
  // Opened in place, behind the nonce, and handed out from there.
  char* body = decoded_.data() + kNonceSize;
  std::span<char> plain(body, size - kNonceSize - kTagSize);
  pending_ = {};
  pending_off_ = 0;
  if (!aead_.OpenTo(nonce, aad_, std::string_view(body, size - kNonceSize), plain)) {
    return ErrNotOpened;
  }
  std::int64_t unpadded = Unpad(std::string_view(plain.data(), plain.size()), ChunkSize);
  if (unpadded < 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return NotPaddedError();
  }
  pending_ = std::string_view(plain.data(), static_cast<std::size_t>(unpadded));
  ++counter_;
  done_ = nonce[kNonceSize - 1] == 1;
  return {};
}

}  // namespace corvane::envelope
