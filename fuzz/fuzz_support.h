#pragma once

// Shared pieces of the fuzz targets: a fixed reply key (so that seed inputs can carry events
// that really open) and a reader that hands input out in pieces of a chosen size.

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/io.h"
#include "security/hpke/secret.h"

namespace corvane::fuzz {

// The reply key the seed inputs are sealed under: 32 bytes of 0x42.
inline hpke::SecretBytes ReplyKey() { return hpke::SecretBytes(std::string(32, '\x42')); }

class PieceReader : public io::ReadCloser {
 public:
  PieceReader(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  io::ReadResult Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) {
      return {0, io::ErrEOF};
    }
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  void Close() override {}

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

}  // namespace corvane::fuzz
