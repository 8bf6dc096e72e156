// Retry ladders: how long the n-th wait, pause or deadline of a retry lasts, and how many retries
// there are. Each ladder of the system is one such value, named beside the code that climbs it,
// so that a retry's timing is read and changed in one place.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tutil/time.hpp"

namespace tutil {

class RetryLadder {
 public:
  static constexpr size_t kMaxSteps = 8;
  static constexpr int kUnlimited = std::numeric_limits<int>::max();

  // base × 2ⁿ, cut to whole seconds; no cap of its own (far along it saturates near the largest
  // Duration).
  static constexpr RetryLadder Doubling(Duration base) {
    RetryLadder l(Shape::Doubling);
    l.base_ = base;
    return l;
  }
  // first + n × step.
  static constexpr RetryLadder Linear(Duration first, Duration step) {
    RetryLadder l(Shape::Linear);
    l.base_ = first;
    l.step_ = step;
    return l;
  }
  // The given steps in order (1 to kMaxSteps of them); past the last, the last again.
  template <size_t N>
  static constexpr RetryLadder Steps(const Duration (&steps)[N]) {
    static_assert(N >= 1 && N <= kMaxSteps, "a ladder of steps holds 1 to kMaxSteps steps");
    RetryLadder l(Shape::Steps);
    for (Duration d : steps) l.steps_[l.count_++] = d;
    return l;
  }

  // The same ladder with at most `retries` retries (negative counts as none).
  constexpr RetryLadder WithRetries(int retries) const {
    RetryLadder l = *this;
    l.retries_ = std::max(0, retries);
    return l;
  }

  // The n-th delay, n from 0 (a negative n counts as 0).
  Duration Delay(int n) const;
  // Whether a retry follows after `made` retries.
  constexpr bool AllowsRetry(int made) const { return made < retries_; }
  constexpr int Retries() const { return retries_; }

  // For a climb by the age of a run of failures: the delay of step n once the run is older than
  // n × every (exactly n × every is still step n - 1).
  Duration ForAge(Duration age, Duration every) const;
  // For a climb that keeps only the delay it reached (a deadline learnt and stored): the delay
  // after the highest one that d reaches, the second when d is below the first. A ladder of
  // steps stays on its last step.
  Duration After(Duration d) const;
  // The top of the ladder: the last step, or the largest delay the other shapes saturate at.
  Duration Last() const;

 private:
  enum class Shape { Doubling, Linear, Steps };
  constexpr explicit RetryLadder(Shape s) : shape_(s) {}

  Shape shape_;
  Duration base_{};
  Duration step_{};
  std::array<Duration, kMaxSteps> steps_{};
  size_t count_ = 0;
  int retries_ = kUnlimited;
};

}  // namespace tutil
