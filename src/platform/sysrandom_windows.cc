// Windows implementation of sysrandom.h: the system's preferred generator (BCryptGenRandom).
#include <climits>

#include "platform/sysrandom.h"
#include "platform/win32.h"
// bcrypt.h needs the types of windows.h, which win32.h includes.
#include <bcrypt.h>

namespace corvane {

Error SystemRandom(std::span<char> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const std::size_t left = buf.size() - done;
    const ULONG chunk = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(buf.data() + done),
                                            chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return Error::New("BCryptGenRandom: status " + std::to_string(static_cast<long>(status)));
    }
    done += chunk;
  }
  return {};
}

}  // namespace corvane
