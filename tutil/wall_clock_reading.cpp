// The wall clock read with a 64-bit time: this file alone is compiled with _TIME_BITS=64 (see
// CMakeLists.txt), so that on a system whose time_t has 32 bits (Debian armel) the clock still
// reads right after 19 January 2038, where the 32-bit call fails and std::chrono::system_clock
// gives garbage. Only plain integers leave this file, so no time_t of the other size meets it.
#include <time.h>

#include <cstdint>

#include "tutil/wall_clock_reading.hpp"

namespace tutil {

bool ReadWallClock(int64_t& sec, int64_t& nsec) {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  static_assert(sizeof(ts.tv_sec) == 8, "the wall clock must be read with a 64-bit time");
  sec = ts.tv_sec;
  nsec = ts.tv_nsec;
  return true;
}

}  // namespace tutil
