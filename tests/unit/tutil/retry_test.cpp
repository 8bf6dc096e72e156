// The shapes of a retry ladder: the n-th delay, the climb of a stored delay, the top, the retry
// count. The ladders the programs climb are pinned by their own folders' tests.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tutil/retry.hpp"

using namespace std::chrono_literals;
using tutil::Duration;
using tutil::RetryLadder;

namespace {

std::vector<Duration> First(const RetryLadder& l, int n) {
  std::vector<Duration> out;
  for (int i = 0; i < n; i++) out.push_back(l.Delay(i));
  return out;
}

TEST(RetryLadder, DelaysOfEachShape) {
  struct Case {
    const char* name;
    RetryLadder ladder;
    std::vector<Duration> first;  // Delay(0), Delay(1), ...
    Duration last;
  };
  const Case cases[] = {
      {"doubling", RetryLadder::Doubling(30s), {30s, 60s, 120s, 240s, 480s}, Duration(9'200'000'000s)},
      {"doubling is cut to whole seconds", RetryLadder::Doubling(1500ms), {1s, 3s, 6s, 12s}, Duration(9'200'000'000s)},
      {"doubling of nothing", RetryLadder::Doubling(0s), {0s, 0s}, 0s},
      {"linear", RetryLadder::Linear(15s, 15s), {15s, 30s, 45s, 60s}, tutil::kMaxDuration},
      {"steps, then the last again", RetryLadder::Steps({30s, 120s, 300s, 600s}), {30s, 120s, 300s, 600s, 600s}, 600s},
      {"one step", RetryLadder::Steps({10s}), {10s, 10s}, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(First(c.ladder, static_cast<int>(c.first.size())), c.first);
    EXPECT_EQ(c.ladder.Last(), c.last);
    EXPECT_EQ(c.ladder.Delay(-3), c.first.front());
  }
  // Far along, the open shapes saturate instead of overflowing.
  EXPECT_EQ(RetryLadder::Doubling(30s).Delay(4000), Duration(9'200'000'000s));
  EXPECT_EQ(RetryLadder::Linear(15s, 15s).Delay(std::numeric_limits<int>::max()), tutil::kMaxDuration);
  EXPECT_EQ(RetryLadder::Linear(1s, Duration(std::numeric_limits<int64_t>::max() / 2)).Delay(3), tutil::kMaxDuration);
}

// A climb that keeps only the delay it reached: from any stored value to the next step.
TEST(RetryLadder, AfterClimbsFromTheStepReached) {
  const RetryLadder steps = RetryLadder::Steps({30s, 120s, 300s, 600s});
  const std::pair<Duration, Duration> cases[] = {
      {0s, 120s},   {10s, 120s},  {30s, 120s},  {119s, 120s},  {120s, 300s},
      {299s, 300s}, {300s, 600s}, {600s, 600s}, {3600s, 600s},
  };
  for (const auto& [from, next] : cases) EXPECT_EQ(steps.After(from), next) << from.count();
  EXPECT_EQ(RetryLadder::Steps({10s, 2min}).After(10s), Duration(2min));
  EXPECT_EQ(RetryLadder::Steps({10s, 2min}).After(2min), Duration(2min));
  EXPECT_EQ(RetryLadder::Doubling(30s).After(60s), Duration(120s));
  EXPECT_EQ(RetryLadder::Linear(15s, 15s).After(20s), Duration(30s));
}

TEST(RetryLadder, ForAgeClimbsOnceTheRunIsOlderThanEachStep) {
  const RetryLadder l = RetryLadder::Steps({60s, 120s, 300s});
  const std::pair<Duration, Duration> cases[] = {
      {-1s, 60s},
      {0s, 60s},
      {10min, 60s},
      {10min + Duration(1), 120s},
      {20min, 120s},
      {20min + Duration(1), 300s},
      {tutil::kMaxDuration, 300s},
  };
  for (const auto& [age, delay] : cases) EXPECT_EQ(l.ForAge(age, 10min), delay) << age.count();
  EXPECT_EQ(l.ForAge(1h, 0s), Duration(60s));
  EXPECT_EQ(RetryLadder::Doubling(30s).ForAge(25min, 10min), Duration(120s));
}

TEST(RetryLadder, RetryCount) {
  EXPECT_TRUE(RetryLadder::Doubling(30s).AllowsRetry(1000000));
  const RetryLadder three = RetryLadder::Linear(15s, 15s).WithRetries(3);
  EXPECT_EQ(three.Retries(), 3);
  EXPECT_TRUE(three.AllowsRetry(0));
  EXPECT_TRUE(three.AllowsRetry(2));
  EXPECT_FALSE(three.AllowsRetry(3));
  EXPECT_EQ(three.Delay(2), Duration(45s));  // the count leaves the delays as they are
  EXPECT_FALSE(RetryLadder::Doubling(30s).WithRetries(-1).AllowsRetry(0));
  // A constant of the programs is built at compile time.
  static constexpr RetryLadder kConstant = RetryLadder::Steps({10s, 2min}).WithRetries(2);
  EXPECT_EQ(kConstant.Retries(), 2);
}

}  // namespace
