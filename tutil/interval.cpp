/*
 * Finds interval boundaries around an instant by integer remainder on its nanosecond count, and
 * shifts instants by small offsets. The boundary functions go through SatAdd and SatSub, so
 * results near the limits clamp instead of overflowing.
 */
#include "tutil/interval.hpp"

#include <cmath>

namespace tutil {

namespace {

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxDuration.count() : kMinDuration.count();
  return r;
}

int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMaxDuration.count() : kMinDuration.count();
  return r;
}

}  // namespace

Duration AddSat(Duration a, Duration d) { return Duration(SatAdd(a.count(), d.count())); }
Duration SubSat(Duration a, Duration d) { return Duration(SatSub(a.count(), d.count())); }

Time GetTopIntervalBoundary(Time t, Duration interval) {
  int64_t n = t.time_since_epoch().count();
  int64_t iv = interval.count();
  // Also keeps the remainder below from dividing by zero.
  if (iv <= 0) return t;
  int64_t r = n % iv;  // sign of n, like the boundary definition asks
  // With n = 12 and iv = 5, 12 - 2 + 5 gives 15; n = 10 also gives 15.
  return Time(Duration(SatAdd(SatSub(n, r), iv)));
}

Time GetClosestIntervalBoundary(Time t, Duration interval) {
  int64_t n = t.time_since_epoch().count();
  int64_t iv = interval.count();
  if (iv <= 0) return t;
  int64_t r = n % iv;
  int64_t floor = SatSub(n, r);
  int64_t ceil = SatAdd(floor, iv);
  double toFloor = static_cast<double>(SatSub(n, floor));
  double toCeil = static_cast<double>(SatSub(n, ceil));
  // The strict comparison sends ties up: 15 with interval 10 is 5 from both 10 and 20 and yields
  // 20.
  return Time(Duration(std::fabs(toFloor) < std::fabs(toCeil) ? floor : ceil));
}

Time AdjustByOffset(Time t, Duration interval, Duration offset, bool subtract) {
  // Seconds as whole seconds plus the remaining nanoseconds, in floating point.
  auto secs = [](Duration d) {
    int64_t v = d.count();
    return static_cast<double>(v / 1000000000) + static_cast<double>(v % 1000000000) / 1e9;
  };
  if (std::fabs(secs(offset)) > secs(interval) * 0.5) return t;
  if (subtract) {
    if (offset == kMinDuration) return t;  // cannot be negated; never within half an interval anyway
    return Add(t, -offset);
  }
  return Add(t, offset);
}

}  // namespace tutil
