// Time and duration types used throughout the system.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>

namespace tutil {

using Duration = std::chrono::nanoseconds;
// A UTC instant in nanoseconds since the Unix epoch. The zero value (Time{}) means unset.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A reading of the monotonic clock: it never steps with the wall clock (a board without a clock
// battery corrected by NTP), so intervals, deadlines, watchdogs and uptime are measured on it.
// Only differences of two readings mean anything; the zero value means unset.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

inline constexpr Duration kMaxDuration = Duration(std::numeric_limits<int64_t>::max());
inline constexpr Duration kMinDuration = Duration(std::numeric_limits<int64_t>::min());

namespace detail {
template <typename T>
concept TimePoint = std::same_as<T, Time> || std::same_as<T, MonoTime>;
}  // namespace detail

template <detail::TimePoint T>
inline bool IsZero(T t) {
  return t.time_since_epoch().count() == 0;
}

// a - b with saturation at the limits of a Duration; an unset b counts as the far past, so the
// time since an unset instant is larger than any interval. Both readings come from the same clock.
template <detail::TimePoint T>
inline Duration Sub(T a, T b) {
  if (IsZero(b) && !IsZero(a)) return kMaxDuration;
  int64_t x = a.time_since_epoch().count();
  int64_t y = b.time_since_epoch().count();
  int64_t r;
  if (__builtin_sub_overflow(x, y, &r)) return y < 0 ? kMaxDuration : kMinDuration;
  return Duration(r);
}

// t + d, saturating instead of overflowing.
template <detail::TimePoint T>
inline T Add(T t, Duration d) {
  int64_t r;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &r))
    return T(d.count() > 0 ? kMaxDuration : kMinDuration);
  return T(Duration(r));
}

// Seconds of a duration as a floating-point number.
inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
inline double Minutes(Duration d) { return std::chrono::duration<double, std::ratio<60>>(d).count(); }

inline Time FromUnixSeconds(int64_t s) { return Time(std::chrono::seconds(s)); }

}  // namespace tutil
