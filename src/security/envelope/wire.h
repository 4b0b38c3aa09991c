#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The sealed wire format, version 1: every string and size that client and gateway must agree
// on is written here once.
namespace corvane::envelope {

// The one HPKE suite a key may name.
inline constexpr std::string_view kSuite = "X25519-HKDF-SHA256/HKDF-SHA256/ChaCha20Poly1305";

// Request body: version (1) || key id (8) || encapsulated key (32) || HPKE ciphertext.
inline constexpr char kFormatVersion = 0x01;
inline constexpr std::size_t kKIDSize = 8;
inline constexpr std::size_t kEncOffset = 1 + kKIDSize;
inline constexpr std::size_t kCiphertextOffset = kEncOffset + 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
// Sealed request size = padded plaintext + kRequestOverhead.
inline constexpr std::size_t kRequestOverhead = kCiphertextOffset + kTagSize;  // 57

// HPKE info = kInfoPrefix || key id (16 lower-case hex characters).
inline constexpr std::string_view kInfoPrefix = "corvane sealed v1 ";
// Exporter context of the 32-byte reply key.
inline constexpr std::string_view kReplyExportContext = "corvane response v1";
inline constexpr std::size_t kReplyKeySize = 32;
// Reply AADs: kBodyAADPrefix || status || " " || inner content type, and
// kStreamAADPrefix || status.
inline constexpr std::string_view kBodyAADPrefix = "corvane response v1 body ";
inline constexpr std::string_view kStreamAADPrefix = "corvane response v1 stream ";

// Media types and headers.
inline constexpr std::string_view kSealedMediaType = "application/x-corvane-sealed";
inline constexpr std::string_view kEventStreamMediaType = "text/event-stream";
inline constexpr std::string_view kHeaderContentType = "Content-Type";
inline constexpr std::string_view kHeaderContentLength = "Content-Length";
inline constexpr std::string_view kHeaderInnerContentType = "X-Corvane-Content-Type";
inline constexpr std::string_view kHeaderSealed = "X-Corvane-Sealed";
inline constexpr std::string_view kSealedStreamMarker = "1";
inline constexpr std::string_view kHeaderRetryAfter = "Retry-After";
inline constexpr std::string_view kRequestAccept =
    "application/x-corvane-sealed, text/event-stream";
// The User-Agent of a sealed request the client makes for itself (chat), and the one of every
// other gateway request, the proxy's relayed ones included.
inline constexpr std::string_view kRequestUserAgent = "corvane-sealed/1";
inline constexpr std::string_view kClientUserAgent = "corvane-client";
inline constexpr std::string_view kJSONMediaType = "application/json";
inline constexpr std::string_view kHeaderAccept = "Accept";
inline constexpr std::string_view kHeaderAuthorization = "Authorization";
inline constexpr std::string_view kHeaderUserAgent = "User-Agent";
// Every sealed request goes to kSealedPathPrefix + its route ("/chat/completions").
inline constexpr std::string_view kSealedPathPrefix = "/sealed";
// The gateway's error code for a request sealed to a key id it no longer holds.
inline constexpr std::string_view kCodeUnknownKID = "sealed_unknown_kid";

// The size class of a sealed request: which of the two body limits it is held to. The envelope
// knows the sizes only; which class a route belongs to is for the caller (and the gateway) to
// say, and both sides must agree on it.
enum class SizeClass : std::uint8_t {
  kStandard,  // sealed body at most 8 MiB
  kLarge,     // sealed body at most 32 MiB
};

// Plaintext limits: the largest bodies whose sealed form stays within 8 MiB and 32 MiB (one
// byte more pads to the next step, 8 MiB and 32 MiB themselves). A sealed reply body's padded
// plaintext is at most 33 MiB, whatever the request's class.
inline constexpr std::size_t kMaxStandardPlaintext = 8'257'535;
inline constexpr std::size_t kMaxLargePlaintext = 33'030'143;
// The largest plaintext body that may be sealed in size class c.
constexpr std::size_t MaxPlaintext(SizeClass c) {
  return c == SizeClass::kLarge ? kMaxLargePlaintext : kMaxStandardPlaintext;
}

inline constexpr std::size_t kMinPadded = 1024;
inline constexpr std::size_t kMinSealedBody = kNonceSize + kTagSize;              // 28
inline constexpr std::size_t kMaxSealedBody = 33 * 1024 * 1024 + kMinSealedBody;  // 34,603,036

// Stream events: nonce (12) || ciphertext of a padded chunk of 512 to 65,536 bytes.
inline constexpr std::size_t kMinChunkPadded = 512;
inline constexpr std::size_t kMaxChunkPadded = 65'536;
inline constexpr std::size_t kMaxChunk = kMaxChunkPadded - 1;                      // 65,535
inline constexpr std::size_t kMinEvent = kNonceSize + kTagSize;                    // 28
inline constexpr std::size_t kMaxEvent = kNonceSize + kMaxChunkPadded + kTagSize;  // 65,564
inline constexpr std::size_t kMaxEventText = 87'419;  // base64url length of kMaxEvent bytes
inline constexpr std::size_t kStreamBufferSize = kMaxEventText + 1024;  // 88,443

// The padded length of a request or whole-body reply of n plain bytes (Padmé, at least 1024).
std::size_t BodySize(std::size_t n);
// The padded length of a stream chunk of n bytes: the next power of two above n, at least 512.
std::size_t ChunkSize(std::size_t n);
// Padmé length of L (L >= 1): L rounded up so that only the top bits of its length vary.
std::size_t Padme(std::size_t L);
// data, 0x80, then zeros up to size bytes (size > data.size()).
std::string Pad(std::string_view data, std::size_t size);
// The plain length of a padded plaintext, or -1 when it is not exactly size_of(plain) long
// with 0x80 and zeros after the plain bytes.
std::int64_t Unpad(std::string_view padded, std::size_t (*size_of)(std::size_t));

// The AADs and HPKE info of format 1.
std::string RequestInfo(std::string_view kid);
std::string RequestAAD(std::string_view method, std::string_view path);
std::string BodyAAD(int status, std::string_view inner_content_type);
std::string StreamAAD(int status);
// The nonce of stream event n: three zero bytes, n big-endian, the end flag.
std::string ChunkNonce(std::uint64_t n, bool last);

}  // namespace corvane::envelope
