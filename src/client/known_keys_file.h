#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "client/known_keys.h"
#include "platform/error.h"

// The text of the pin file, known_keys.json, apart from where it lives.
namespace corvane::client {

// The whole pin file: version (always written as 1) and one pin per normal-form base URL,
// kept sorted so that the file is written in ascending order of its keys.
struct KnownKeysFile {
  std::int64_t Version = 1;
  std::map<std::string, KnownKey, std::less<>> Gateways;
};

// Reads the text of a pin file. Only the format EncodeKnownKeys writes is accepted: one
// object with "version" 1 and a "gateways" object of pins (other members are ignored). Any
// other text is an error, never an empty store, so that a damaged file cannot lead to a key
// being pinned silently.
Result<KnownKeysFile> DecodeKnownKeys(std::string_view text);

// The file's text: two-space indented JSON, version 1, pins by base URL, and one newline.
std::string EncodeKnownKeys(const KnownKeysFile& doc);

}  // namespace corvane::client
