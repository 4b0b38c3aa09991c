// Windows implementation of timefmt::LocalOffset: the C runtime's local time, whose broken-down
// form has no offset field; the offset is the local time read back as if it were UTC.
#include <ctime>

#include "platform/timefmt.h"

namespace corvane::timefmt {

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_s(&tm, &tt) != 0) {
    return std::chrono::seconds(0);
  }
  tm.tm_isdst = 0;  // _mkgmtime reads the fields as UTC; daylight saving is already in them
  const std::time_t as_utc = _mkgmtime(&tm);
  if (as_utc == static_cast<std::time_t>(-1)) {
    return std::chrono::seconds(0);
  }
  return std::chrono::seconds(as_utc - tt);
}

}  // namespace corvane::timefmt
