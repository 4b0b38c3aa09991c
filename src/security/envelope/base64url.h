#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Unpadded base64url (RFC 4648 section 5), the encoding of public keys and stream events.
namespace corvane::envelope {

std::string Base64URLEncode(std::string_view bytes);
// The decoded length of n characters of unpadded base64url, or nothing when no text of n
// characters is valid (n % 4 == 1).
std::optional<std::size_t> Base64URLDecodedSize(std::size_t n);
// Decodes unpadded base64url into out, which must hold Base64URLDecodedSize(text.size())
// bytes. False on any character outside the alphabet (including "=") or a bad length.
// This is the hot loop of reading a sealed stream: it works on blocks of 32 characters with
// AVX2 where the CPU has it, and on groups of four through lookup tables otherwise.
bool Base64URLDecodeTo(std::string_view text, std::span<char> out);
// Like Base64URLDecodeTo, but CR and LF characters anywhere in text are skipped first (text
// that was wrapped over several lines decodes as if it were one).
std::optional<std::string> Base64URLDecode(std::string_view text);
// text without its CR and LF characters; text itself when it has none.
std::string_view StripLineBreaks(std::string_view text, std::string& scratch);

}  // namespace corvane::envelope
