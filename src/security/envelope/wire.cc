/*
 * Implements the padding, AAD, HPKE info and nonce rules of the sealed format. Bodies pad with
 * Padmé and streams pad to a power of two. Unpad accepts only the exact canonical padding that the
 * matching size function gives.
 */
#include "security/envelope/wire.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace corvane::envelope {

std::size_t Padme(std::size_t L) {
  if (L < 2) {
    return L;
  }
  // For example, L = 5000 gives E = 12, S = 4 and mask = 255, so the result rounds up to 5120; L =
  // 1000 gives mask 31 and a result of 1024.
  const std::size_t E = std::bit_width(L) - 1;  // floor(log2 L)
  const std::size_t S = std::bit_width(E);      // floor(log2 E) + 1
  const std::size_t mask = (std::size_t{1} << (E - S)) - 1;
  return (L + mask) & ~mask;
}

// The +1 leaves room for the 0x80 marker.
std::size_t BodySize(std::size_t n) { return std::max(kMinPadded, Padme(n + 1)); }

// For example, ChunkSize(600) = bit_ceil(601) = 1024, and ChunkSize(10) = 512 because of the
// minimum.
std::size_t ChunkSize(std::size_t n) { return std::max(kMinChunkPadded, std::bit_ceil(n + 1)); }

std::string Pad(std::string_view data, std::size_t size) {
  std::string out(size, '\0');
  std::memcpy(out.data(), data.data(), data.size());
  out[data.size()] = static_cast<char>(0x80);
  return out;
}

std::int64_t Unpad(std::string_view padded, std::size_t (*size_of)(std::size_t)) {
  std::size_t end = padded.size();
  // Skip the zero tail a word at a time: in a stream, up to half of every event is padding.
  while (end >= 8) {
    std::uint64_t word;
    std::memcpy(&word, padded.data() + end - 8, 8);
    if (word != 0) {
      break;
    }
    end -= 8;
  }
  while (end > 0 && padded[end - 1] == '\0') {
    --end;
  }
  // An all-zero input or a last non-zero byte other than 0x80 is rejected.
  if (end == 0 || static_cast<unsigned char>(padded[end - 1]) != 0x80) {
    return -1;
  }
  std::size_t plain = end - 1;
  // Re-deriving the size rejects padding longer than the canonical one, e.g. 10 plain bytes in
  // 1024 when ChunkSize(10) = 512.
  if (size_of(plain) != padded.size()) {
    return -1;
  }
  return static_cast<std::int64_t>(plain);
}

std::string RequestInfo(std::string_view kid) {
  std::string out(kInfoPrefix);
  out.append(kid);
  return out;
}

std::string RequestAAD(std::string_view method, std::string_view path) {
  std::string out(method);
  out.push_back(' ');
  out.append(path);
  return out;
}

std::string BodyAAD(int status, std::string_view inner_content_type) {
  return fmt::format("{}{} {}", kBodyAADPrefix, status, inner_content_type);
}

std::string StreamAAD(int status) { return fmt::format("{}{}", kStreamAADPrefix, status); }

std::string ChunkNonce(std::uint64_t n, bool last) {
  std::string nonce(kNonceSize, '\0');
  for (int i = 0; i < 8; ++i) {
    // Bytes 3 to 10 hold n big-endian, with the low byte at index 10; bytes 0 to 2 stay zero.
    nonce[10 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  }
  nonce[11] = last ? '\x01' : '\x00';
  return nonce;
}

}  // namespace corvane::envelope
