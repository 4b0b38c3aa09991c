#include "security/envelope/base64url.h"

#include <array>
#include <cstdint>

namespace corvane::envelope {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint32_t kBad = 0x01000000;

// Four tables, one per position in a group, each holding the character's six bits already
// shifted into place in a 24-bit value, or kBad. One group decodes with four loads and three
// ORs, and one test catches any invalid character.
struct Tables {
  std::array<std::uint32_t, 256> t[4];
};

constexpr Tables MakeTables() {
  Tables tables{};
  for (int pos = 0; pos < 4; ++pos) {
    for (auto& v : tables.t[pos]) {
      v = kBad;
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
      auto c = static_cast<unsigned char>(kAlphabet[i]);
      tables.t[pos][c] = i << (18 - 6 * pos);
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() * 4 + 2) / 3);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) {
      v |= std::uint32_t{in[i + 1]} << 8;
    }
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) {
      out[o++] = kAlphabet[(v >> 6) & 63];
    }
  }
  return out;
}

std::optional<std::size_t> Base64URLDecodedSize(std::size_t n) {
  if (n % 4 == 1) {
    return std::nullopt;
  }
  return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
}

bool Base64URLDecodeTo(std::string_view text, std::span<char> out) {
  auto size = Base64URLDecodedSize(text.size());
  if (!size || out.size() != *size) {
    return false;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto& t = kTables.t;
  std::size_t groups = text.size() / 4;
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
    std::uint32_t v = t[0][in[0]] | t[1][in[1]] | t[2][in[2]] | t[3][in[3]];
    bad |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  // The tail of two or three characters; their unused low bits are ignored, as most
  // decoders do.
  std::size_t rest = text.size() % 4;
  if (rest >= 2) {
    std::uint32_t v = t[0][in[0]] | t[1][in[1]] | (rest == 3 ? t[2][in[2]] : 0);
    bad |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    if (rest == 3) {
      o[1] = static_cast<unsigned char>(v >> 8);
    }
  }
  return (bad & kBad) == 0;
}

std::string_view StripLineBreaks(std::string_view text, std::string& scratch) {
  // Two memchr scans: find_first_of would test the set once per character.
  if (text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos) {
    return text;
  }
  scratch.clear();
  scratch.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      scratch.push_back(c);
    }
  }
  return scratch;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  std::string scratch;
  text = StripLineBreaks(text, scratch);
  auto size = Base64URLDecodedSize(text.size());
  if (!size) {
    return std::nullopt;
  }
  std::string out(*size, '\0');
  if (!Base64URLDecodeTo(text, out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace corvane::envelope
