// Reading the wall clock in 64-bit seconds whatever the size of the system's time_t.
#pragma once

#include <cstdint>

namespace tutil {

// Seconds and nanoseconds since the Unix epoch (UTC); false when the clock cannot be read.
bool ReadWallClock(int64_t& sec, int64_t& nsec);

}  // namespace tutil
