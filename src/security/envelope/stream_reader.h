#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/event_stream.h"
#include "platform/io.h"
#include "security/hpke/chacha20poly1305.h"

namespace corvane::envelope {

// The body of an opened sealed event stream: reads server-sent events from the received body,
// opens each event's data with the reply key and hands out the chunks in order.
//
// Every event must carry the next number in its nonce, and exactly one event (the last one)
// the end flag; a change, a gap, a repeat, a reordering, an early end or anything after the
// last event fails the stream. The first failure is kept: every later Read returns it, and
// nothing after it is delivered. Owns the received body. One reading thread; Close may be
// called from another to stop a blocked Read.
class StreamReader : public io::ReadCloser {
 public:
  StreamReader(std::unique_ptr<io::ReadCloser> body, hpke::Aead aead, std::string aad);

  io::ReadResult Read(std::span<char> buf) override;
  void Close() override;

 private:
  // Opens the next event into pending_.
  Error Next();
  // The data of the next event that has any (data lines joined with LF).
  Error ReadEvent(std::string& data);
  // Decodes data_ into decoded_; false when it is not base64url of an event's size.
  bool DecodeEvent();

  std::unique_ptr<io::ReadCloser> body_;
  eventstream::Framer events_;  // reads body_
  hpke::Aead aead_;
  std::string aad_;
  std::uint64_t counter_ = 0;
  // Opened bytes, a view into decoded_; the part from pending_off_ is not handed out yet.
  std::string_view pending_;
  std::size_t pending_off_ = 0;
  bool done_ = false;
  Error err_;
  // Reused buffers: one event's text and its decoded bytes (opened in place).
  std::string data_;
  std::string scratch_;
  std::string decoded_;
};

}  // namespace corvane::envelope
