// Fuzzes the reading of config.json: any text either decodes into settings that pass every
// check, or fails with one of the config errors; settings that decode are written back and
// read again unchanged.

#include <cstdint>
#include <string>

#include "client/config/settings.h"
#include "platform/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto settings = config::Decode(text);
  if (!settings) {
    const Error& err = settings.error();
    if (!Is(err, config::ErrInvalidConfig) && !Is(err, config::ErrUnknownKeyStore)) {
      __builtin_trap();
    }
    return 0;
  }
  if (settings->Version != 1 || settings->BaseURL.empty() || settings->MaxTokens < 0) {
    __builtin_trap();
  }
  auto again = config::Decode(config::Encode(*settings));
  if (!again || !(*again == *settings)) {
    __builtin_trap();
  }
  return 0;
}
