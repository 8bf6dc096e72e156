#include "tutil/retry.hpp"

#include <cmath>

#include "tutil/interval.hpp"

namespace tutil {

namespace {

// Climbing past this many delays of an open ladder finds nothing new: a doubling one has long
// saturated.
constexpr int kClimbLimit = 64;

}  // namespace

Duration RetryLadder::Delay(int n) const {
  n = std::max(0, n);
  switch (shape_) {
    case Shape::Doubling: {
      if (base_ <= Duration::zero()) return Duration::zero();
      double secs = Seconds(base_) * std::pow(2.0, n);
      secs = std::floor(std::min(secs, 9.2e9));
      return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
    }
    case Shape::Linear: {
      int64_t grow = 0;
      if (__builtin_mul_overflow(step_.count(), static_cast<int64_t>(n), &grow))
        return step_.count() < 0 ? kMinDuration : kMaxDuration;
      return AddSat(base_, Duration(grow));
    }
    case Shape::Steps:
      if (count_ == 0) return Duration::zero();
      return steps_[std::min(static_cast<size_t>(n), count_ - 1)];
  }
  return Duration::zero();
}

Duration RetryLadder::ForAge(Duration age, Duration every) const {
  if (age <= Duration::zero() || every <= Duration::zero()) return Delay(0);
  const int64_t n = (age - Duration(1)) / every;
  return Delay(static_cast<int>(std::min<int64_t>(n, std::numeric_limits<int>::max())));
}

Duration RetryLadder::After(Duration d) const {
  const int top = shape_ == Shape::Steps ? static_cast<int>(count_) : kClimbLimit;
  int reached = 0;
  while (reached + 1 < top && Delay(reached + 1) <= d) reached++;
  return Delay(reached + 1);
}

Duration RetryLadder::Last() const {
  if (shape_ == Shape::Steps) return Delay(static_cast<int>(count_));
  return Delay(kUnlimited);
}

}  // namespace tutil
