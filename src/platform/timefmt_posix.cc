// POSIX implementation of timefmt::LocalOffset: the C library's local time.
#include <ctime>

#include "platform/timefmt.h"

namespace corvane::timefmt {

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) {
    return std::chrono::seconds(0);
  }
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace corvane::timefmt
