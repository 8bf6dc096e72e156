#include <gtest/gtest.h>

#include "tutil/interval.hpp"
#include "tutil/timefmt.hpp"

using namespace std::chrono_literals;
using tutil::Duration;
using tutil::Time;

namespace {

Time At(int h, int m, int s, int64_t ns = 0) { return tutil::FromCivilUTC(2024, 3, 5, h, m, s, ns); }

struct BoundaryCase {
  const char* name;
  Time t;
  Duration interval;
  Time top;
  Time closest;
};

TEST(Interval, Boundaries) {
  const BoundaryCase cases[] = {
      {"inside", At(12, 4, 0), 10min, At(12, 10, 0), At(12, 0, 0)},
      {"just below half", At(12, 4, 59, 999999999), 10min, At(12, 10, 0), At(12, 0, 0)},
      {"half-way goes up", At(12, 5, 0), 10min, At(12, 10, 0), At(12, 10, 0)},
      {"on boundary: top is next, closest itself", At(12, 10, 0), 10min, At(12, 20, 0), At(12, 10, 0)},
      {"one ns after boundary", At(12, 10, 0, 1), 10min, At(12, 20, 0), At(12, 10, 0)},
      {"hour interval", At(12, 31, 0), 1h, At(13, 0, 0), At(13, 0, 0)},
      {"day interval at midnight UTC", At(23, 0, 0), 24h, tutil::FromCivilUTC(2024, 3, 6, 0, 0, 0),
       tutil::FromCivilUTC(2024, 3, 6, 0, 0, 0)},
      {"7 s interval on Unix multiples", Time(Duration(15'000'000'000)), 7s, Time(Duration(21'000'000'000)),
       Time(Duration(14'000'000'000))},
      {"epoch itself", Time{}, 10min, Time(Duration(600'000'000'000)), Time{}},
      // Before 1970 the remainder takes the sign of the instant (r = -5 s here), so the
      // "floor" is 0 and the top boundary is 7 s, not 0.
      {"before 1970", Time(Duration(-5'000'000'000)), 7s, Time(Duration(7'000'000'000)), Time{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tutil::FormatRFC3339Nano(tutil::GetTopIntervalBoundary(c.t, c.interval)), tutil::FormatRFC3339Nano(c.top));
    EXPECT_EQ(tutil::FormatRFC3339Nano(tutil::GetClosestIntervalBoundary(c.t, c.interval)),
              tutil::FormatRFC3339Nano(c.closest));
  }
}

struct OffsetCase {
  const char* name;
  Duration interval, offset;
  bool subtract;
  Time want;
};

TEST(Interval, AdjustByOffset) {
  const Time t = At(12, 10, 0);
  const OffsetCase cases[] = {
      {"add within half", 10min, 2min, false, At(12, 12, 0)},
      {"subtract within half", 10min, 2min, true, At(12, 8, 0)},
      {"negative offset added", 10min, -3min, false, At(12, 7, 0)},
      {"negative offset subtracted", 10min, -3min, true, At(12, 13, 0)},
      {"exactly half is used", 10min, 5min, false, At(12, 15, 0)},
      {"exactly minus half is used", 10min, -5min, true, At(12, 15, 0)},
      {"beyond half ignored (add)", 10min, 6min, false, t},
      {"beyond half ignored (subtract)", 10min, 6min, true, t},
      {"one ns beyond half ignored", 10min, 5min + 1ns, false, t},
      {"negative beyond half ignored", 10min, -7min, false, t},
      {"zero offset", 10min, 0s, true, t},
      {"sub-second offsets count", 1s, 500ms, false, t + 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tutil::FormatRFC3339Nano(tutil::AdjustByOffset(t, c.interval, c.offset, c.subtract)),
              tutil::FormatRFC3339Nano(c.want));
  }
}

TEST(Interval, SaturatesInsteadOfOverflowing) {
  Time nearMax = Time(tutil::kMaxDuration - 1ns);
  Time top = tutil::GetTopIntervalBoundary(nearMax, 24h);
  EXPECT_EQ(top.time_since_epoch(), tutil::kMaxDuration);
  Time adj = tutil::AdjustByOffset(Time(tutil::kMinDuration + 1s), 10min, 2min, true);
  EXPECT_EQ(adj.time_since_epoch(), tutil::kMinDuration);
}

TEST(Interval, DurationArithmeticSaturates) {
  struct Row {
    tutil::Duration a, d, sum, diff;
  };
  const Row rows[] = {
      {tutil::kMinDuration, 31s, tutil::kMinDuration + 31s, tutil::kMinDuration},
      {tutil::kMaxDuration, 1s, tutil::kMaxDuration, tutil::kMaxDuration - 1s},
      {tutil::kMaxDuration, -1s, tutil::kMaxDuration - 1s, tutil::kMaxDuration},
      {tutil::kMinDuration, -1s, tutil::kMinDuration, tutil::kMinDuration + 1s},
      {10s, 3s, 13s, 7s},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(tutil::AddSat(r.a, r.d), r.sum) << r.a.count() << " + " << r.d.count();
    EXPECT_EQ(tutil::SubSat(r.a, r.d), r.diff) << r.a.count() << " - " << r.d.count();
  }
}

}  // namespace
