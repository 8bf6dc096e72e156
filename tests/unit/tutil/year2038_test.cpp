// Times past 19 January 2038 03:14:07 UTC, where a 32-bit time_t (Debian armel) ends: every text
// of such a time names the right date (or, where the C library cannot, the UTC form of it), and
// a clock reading becomes the right time. Meant to run under emulation too (scripts/test.sh
// --armv6), where time_t is 32 bits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/scoped_env.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {
namespace {

const Time kAfter2038 = FromCivilUTC(2040, 2, 29, 12, 30, 45, 500000000);
const Time kLast32Bit = FromUnixSeconds(2147483647);                      // 2038-01-19T03:14:07Z

TEST(Year2038, LogPrefixesShowTheDateNotAWrappedOne) {
  testsupport::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  auto sink = std::make_shared<CaptureSink>();
  Logger& log = GetLogger();
  for (LogPrefix prefix : {LogPrefix::UTCDateTime, LogPrefix::LocalDateTime}) {
    ScopedFakeClock clock(kAfter2038);
    log.SetSinks({sink});
    log.SetPrefix(prefix);
    Log("after");
    clock->Set(kLast32Bit);
    Log("last");
    log.SetPrefix(LogPrefix::None);
    log.SetSinks({});
  }
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i : {0, 2}) EXPECT_EQ(lines[static_cast<size_t>(i)], "2040/02/29 12:30:45 after");
  for (int i : {1, 3}) EXPECT_EQ(lines[static_cast<size_t>(i)], "2038/01/19 03:14:07 last");
}

TEST(Year2038, LocalTimeTextShowsTheDateNotAWrappedOne) {
  testsupport::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // Where time_t cannot hold the time, the text is the UTC form (which is also the local one here).
  EXPECT_EQ(FormatTimeLongLocal(kAfter2038), "2040-02-29 12:30:45.5 +0000 UTC");
  EXPECT_EQ(FormatTimeLongLocal(kLast32Bit), "2038-01-19 03:14:07 +0000 UTC");
  EXPECT_EQ(FormatTimeLong(kAfter2038), "2040-02-29 12:30:45.5 +0000 UTC");
  EXPECT_EQ(FormatRFC3339Nano(kAfter2038), "2040-02-29T12:30:45.5Z");
}

TEST(Year2038, ClockReadingsPastTheEndOfA32BitTimeT) {
  struct Case {
    int64_t sec, nsec;
    Time want;
  };
  const Case cases[] = {
      {kAfter2038.time_since_epoch().count() / 1000000000, 500000000, kAfter2038},
      {2147483647, 0, kLast32Bit},
      {2147483648, 0, FromUnixSeconds(2147483648)},
      {INT64_MAX / 1000000000 + 1, 0, Time(kMaxDuration)},  // beyond 2262: the latest time
      {INT64_MAX, 999999999, Time(kMaxDuration)},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeFromClockReading(c.sec, c.nsec), c.want) << c.sec;
  // The system clock reads now, as the C library's 64-bit time does.
  const int64_t now = Now().time_since_epoch().count() / 1000000000;
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(::time(nullptr)), 5.0);
}

}  // namespace
}  // namespace tutil
