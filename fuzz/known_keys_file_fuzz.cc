// Fuzzes the reading of known_keys.json: any text either decodes into a pin file of version
// 1 or fails; a file that decodes is written back and read again with the same pins.

#include <cstdint>
#include <string>

#include "client/known_keys_file.h"

namespace {

bool SamePins(const corvane::client::KnownKeysFile& a, const corvane::client::KnownKeysFile& b) {
  if (a.Gateways.size() != b.Gateways.size()) {
    return false;
  }
  for (auto i = a.Gateways.begin(), j = b.Gateways.begin(); i != a.Gateways.end(); ++i, ++j) {
    if (i->first != j->first || i->second.KID != j->second.KID ||
        i->second.Suite != j->second.Suite || i->second.PublicKey != j->second.PublicKey ||
        i->second.Fingerprint != j->second.Fingerprint ||
        !(i->second.PinnedAt == j->second.PinnedAt)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto file = client::DecodeKnownKeys(text);
  if (!file) {
    return 0;
  }
  if (file->Version != 1) {
    __builtin_trap();
  }
  auto again = client::DecodeKnownKeys(client::EncodeKnownKeys(*file));
  if (!again || !SamePins(*file, *again)) {
    __builtin_trap();
  }
  return 0;
}
