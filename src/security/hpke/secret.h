#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::hpke {

// Bytes of key material that are wiped when they are dropped.
//
// Move-only: a move hands over the heap block itself, so no stale copy of the secret is left
// behind in the moved-from object (a moved std::string with a short value would keep its bytes
// in the inline buffer).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  std::string_view View() const { return {bytes_.data(), bytes_.size()}; }
  std::span<char> Span() { return {bytes_.data(), bytes_.size()}; }
  const unsigned char* U8() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  unsigned char* U8() { return reinterpret_cast<unsigned char*>(bytes_.data()); }

  // Overwrites the bytes with zeros in a way the compiler may not elide.
  void Wipe();

 private:
  std::vector<char> bytes_;
};

}  // namespace corvane::hpke
