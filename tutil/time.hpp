// Time and duration types used throughout the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace tutil {

using Duration = std::chrono::nanoseconds;
// A UTC instant in nanoseconds since the Unix epoch. The zero value (Time{}) means unset.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline constexpr Duration kMaxDuration = Duration(std::numeric_limits<int64_t>::max());
inline constexpr Duration kMinDuration = Duration(std::numeric_limits<int64_t>::min());

inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

// a - b with saturation at the limits of a Duration; an unset b counts as the far past, so the
// time since an unset instant is larger than any interval.
inline Duration Sub(Time a, Time b) {
  if (IsZero(b) && !IsZero(a)) return kMaxDuration;
  int64_t x = a.time_since_epoch().count();
  int64_t y = b.time_since_epoch().count();
  int64_t r;
  if (__builtin_sub_overflow(x, y, &r)) return y < 0 ? kMaxDuration : kMinDuration;
  return Duration(r);
}

// t + d, saturating instead of overflowing.
inline Time Add(Time t, Duration d) {
  int64_t r;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &r))
    return Time(d.count() > 0 ? kMaxDuration : kMinDuration);
  return Time(Duration(r));
}

// Seconds of a duration as a floating-point number.
inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
inline double Minutes(Duration d) { return std::chrono::duration<double, std::ratio<60>>(d).count(); }

inline Time FromUnixSeconds(int64_t s) { return Time(std::chrono::seconds(s)); }

}  // namespace tutil
