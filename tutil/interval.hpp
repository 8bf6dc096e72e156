// Clock alignment of capture schedules: boundaries are the instants whose Unix time in
// nanoseconds is a whole multiple of the interval.
#pragma once

#include "tutil/time.hpp"

namespace tutil {

// a + d and a - d for durations, saturating at the limits of a Duration instead of overflowing
// (a wait of "far in the past" minus a warm-up stays far in the past).
Duration AddSat(Duration a, Duration d);
Duration SubSat(Duration a, Duration d);

// The first boundary strictly after t (an instant on a boundary yields t + interval).
// interval must be positive.
Time GetTopIntervalBoundary(Time t, Duration interval);

// The boundary nearest to t; exactly half-way yields the upper one, an instant on a boundary
// yields itself. interval must be positive.
Time GetClosestIntervalBoundary(Time t, Duration interval);

// t - offset (subtract) or t + offset, when |offset| is at most half the interval; otherwise t
// unchanged (an offset of more than half the interval is ignored in both directions).
Time AdjustByOffset(Time t, Duration interval, Duration offset, bool subtract);

}  // namespace tutil
