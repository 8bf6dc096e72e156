#include "tutil/duration.hpp"

#include <gtest/gtest.h>

#include "tutil/clock.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;

constexpr auto kDay = hours(24);

TEST(IsoDuration, Parse) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"PT1H30M", 90min},
      {"P1DT12H", 36h},
      {"-PT10S", -10s},
      {"P1Y", 365 * kDay},
      {"P2M", 60 * kDay},
      {"P5M", 150 * kDay},  // "T" is optional: months
      {"PT5M", 5min},
      {"P1Y2M3DT4H5M6S", 365 * kDay + 60 * kDay + 3 * kDay + 4h + 5min + 6s},
      {"P1D", kDay},
      {"PT25H", 25h},
      {"", 0s},
      {"5M", 0s},
      {"P1W", 0s},
      {"PT99999999999S", 0s},        // beyond the 32-bit range
      {"PT2147483647S", 2147483647s},
      {"xxPT15Syy", 15s},             // first match anywhere
      {" -PT10S", 10s},               // the sign counts only as the first character
      {"-xPT10S", -10s},
      {"PT1.5S", 0s},                 // no fractions
      {"P10H", 10h},                  // hours without "T"
      {"PT", 0s},
      {"PT0S", 0s},
      {"P9999999Y", kMaxDuration},    // stays at the limit instead of wrapping
      {"-P9999999Y", -kMaxDuration},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.in), c.want) << "in: '" << c.in << "'";
}

TEST(IsoDuration, ParseInt64) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"12H", 12}, {"", 0}, {"H", 0}, {"+5S", 5}, {"-5S", -5}, {"2147483647S", 2147483647},
      {"2147483648S", 0}, {"-2147483648S", -2147483648LL}, {"abcS", 0}, {"1 S", 0}, {"7", 0}, {"42", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << "in: '" << c.in << "'";
}

TEST(IsoDuration, Format) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0s, "PT0S"},          {-5s, "PT0S"},        {90s, "PT1M30S"}, {3600s, "PT1H"},
      {3661s, "PT1H1M1S"},   {500ms, "PT"},        {25h, "PT25H"},   {61900ms, "PT1M1S"},
      {1ns, "PT"},           {2h + 30s, "PT2H30S"}, {59s, "PT59S"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIsoDuration(c.in), c.want) << c.in.count();
  // What the formatter writes parses back to the whole seconds it came from.
  for (Duration d : std::initializer_list<Duration>{90s, 3661s, 25h, 59s, 7h + 7min}) EXPECT_EQ(ParseDuration(FormatIsoDuration(d)), d);
}

TEST(Calendar, DaysIn) {
  struct Case {
    int month, year, want;
  } cases[] = {{2, 2024, 29}, {2, 2023, 28}, {12, 2026, 31}, {2, 1900, 28}, {2, 2000, 29},
               {4, 2026, 30}, {1, 2026, 31}, {11, 2026, 30}};
  for (const auto& c : cases) EXPECT_EQ(DaysIn(c.month, c.year), c.want) << c.month << "/" << c.year;
}

TEST(LogTexts, FmtTimeForLogShortensToday) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 10, 0, 0));
  EXPECT_EQ(FmtTimeForLog(FromCivilUTC(2026, 12, 19, 3, 15, 51, 900000000)), "..T03:15:51Z");
  EXPECT_EQ(FmtTimeForLog(FromCivilUTC(2026, 12, 18, 23, 59, 59)), "2026-12-18T23:59:59Z");
  EXPECT_EQ(FmtTimeForLog(FromCivilUTC(2027, 1, 1, 0, 0, 0)), "2027-01-01T00:00:00Z");
  clock->Set(FromCivilUTC(2026, 12, 20, 0, 0, 1));  // a new day: yesterday keeps its date
  EXPECT_EQ(FmtTimeForLog(FromCivilUTC(2026, 12, 19, 3, 15, 51)), "2026-12-19T03:15:51Z");
}

TEST(LogTexts, FmtByteBinary) {
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {512, "512B"},
      {1023, "1023B"},
      {-5, "-5B"},
      {-5000, "-5000B"},
      {1024, "1.0000KiB"},
      {1536, "1.5000KiB"},
      {1048575, "1023.9990KiB"},
      {1048576, "1.0000MiB"},
      {10485760, "10.0000MiB"},
      {1073741824, "1.0000GiB"},
      {1099511627776LL, "1.0000TiB"},
      {INT64_MAX, "8.0000EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FmtByteBinary(c.in), c.want) << c.in;
}

TEST(FrameStamp, ParseTimestampFromOurFile) {
  struct Case {
    const char* name;
    bool ok;
    Time want;
  } cases[] = {
      {"frame_v1_default_2026-12-19T03-15-51.5Z.jpg", true, FromCivilUTC(2026, 12, 19, 3, 15, 51, 500000000)},
      {"x_2026-12-19T03-15-51Z.jpg", true, FromCivilUTC(2026, 12, 19, 3, 15, 51)},
      {"x_2026-12-19T03-15-51.123456Z.jpg", true, FromCivilUTC(2026, 12, 19, 3, 15, 51, 123456000)},
      {"a_b_2024-02-29T23-59-59.000001Z.raw", true, FromCivilUTC(2024, 2, 29, 23, 59, 59, 1000)},
      {"x_2026-12-19T03-15-51.5.jpg", false, {}},         // no "Z"
      {"x_2026-12-19T03-15-51.1234567Z.jpg", false, {}},  // seven fraction digits
      {"x_2026-12-19T03-15-51.Z.jpg", false, {}},
      {"x_2026-12-19T03-15-51Z", false, {}},              // no extension: the stamp is cut short
      {"2026-12-19T03-15-51Z.jpg", false, {}},            // no "_"
      {"x_", false, {}},
      {"x_2026-13-19T03-15-51Z.jpg", false, {}},
      {"x_2023-02-29T03-15-51Z.jpg", false, {}},
      {"x_2026-12-19T24-00-00Z.jpg", false, {}},
      {"x_2026-12-19T03:15:51Z.jpg", false, {}},
      {"x_2026-12-19T03-15-51+01:00.jpg", false, {}},
      // Years a Time cannot hold are refused, never wrapped into another year.
      {"x_9999-01-01T00-00-00Z.jpg", false, {}},
      {"x_1000-01-01T00-00-00Z.jpg", false, {}},
      {"x_2262-04-11T23-47-16.854775Z.jpg", true, FromCivilUTC(2262, 4, 11, 23, 47, 16, 854775000)},
      {"x_2262-04-11T23-47-17Z.jpg", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseTimestampFromOurFile(c.name);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // The frame stamp the writer produces parses back.
  Time t = FromCivilUTC(2026, 12, 19, 3, 15, 51, 123456000);
  auto back = ParseTimestampFromOurFile("frame_v1_x_" + FormatFrameStamp(t) + ".jpg");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

TEST(Rfc3339, Parse) {
  Time base = FromCivilUTC(2026, 12, 19, 3, 15, 51);
  struct Case {
    const char* in;
    bool ok;
    Time want;
  } cases[] = {
      {"2026-12-19T03:15:51Z", true, base},
      {"2026-12-19T04:15:51+01:00", true, base},
      {"2026-12-18T22:15:51-05:00", true, base},
      {"2026-12-19T03:15:51.5Z", true, Add(base, 500ms)},
      {"2026-12-19T03:15:51.123456789Z", true, Add(base, 123456789ns)},
      {"2026-12-19T03:15:51+00:00", true, base},
      {"2026-12-19 03:15:51Z", false, {}},
      {"2026-12-19T03:15:51", false, {}},
      {"2026-12-19T03:15:51.Z", false, {}},
      {"2026-12-19T03:15:51.1234567890Z", false, {}},
      {"2026-12-19T03:15:51+0100", false, {}},
      {"2026-12-19T03:15:51Zjunk", false, {}},
      {"2026-02-30T03:15:51Z", false, {}},
      {"", false, {}},
      // The range of a Time: 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
      {"2262-04-11T23:47:16.854775807Z", true, Time(kMaxDuration)},
      {"2262-04-12T00:47:16.854775807+01:00", true, Time(kMaxDuration)},
      {"2262-04-11T23:47:16.854775808Z", false, {}},
      {"1677-09-21T00:12:43.145224192Z", true, Time(kMinDuration)},
      {"1677-09-21T00:12:43.145224191Z", false, {}},
      {"9999-01-01T00:00:00Z", false, {}},
      {"0000-01-01T00:00:00Z", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // Round trip through the writers.
  Time t = Add(base, 250ms);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(t)), t);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339(t)), base);
}

TEST(TimeTexts, DurationsAndTimes) {
  struct DCase {
    Duration in;
    const char* want;
  } durations[] = {
      {1h, "1h0m0s"},       {2min, "2m0s"},          {12345ms, "12.345s"}, {250ms, "250ms"},
      {0s, "0s"},           {-1500ms, "-1.5s"},      {-250ms, "-250ms"},   {1500ns, "1.5\xC2\xB5s"},
      {7ns, "7ns"},         {90min, "1h30m0s"},      {1h + 500ms, "1h0m0.5s"}, {-(2h + 3min), "-2h3m0s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : durations) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();

  Time t = FromCivilUTC(2026, 12, 19, 3, 15, 51, 123456789);
  EXPECT_EQ(FormatRFC3339(t), "2026-12-19T03:15:51Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-19T03:15:51.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(FromCivilUTC(2026, 12, 19, 3, 15, 51, 500000000)), "2026-12-19T03:15:51.5Z");
  EXPECT_EQ(FormatRFC3339Nano(FromCivilUTC(2026, 12, 19, 3, 15, 51)), "2026-12-19T03:15:51Z");
  EXPECT_EQ(FormatTimeLong(FromCivilUTC(2024, 3, 5, 14, 10, 0, 250000000)), "2024-03-05 14:10:00.25 +0000 UTC");
  EXPECT_EQ(FormatTimeLong(FromCivilUTC(2024, 3, 5, 14, 10, 0)), "2024-03-05 14:10:00 +0000 UTC");
  EXPECT_EQ(FormatFrameStamp(t), "2026-12-19T03-15-51.123456Z");
  EXPECT_EQ(FormatFrameStamp(FromCivilUTC(2026, 12, 19, 3, 15, 51)), "2026-12-19T03-15-51Z");
  EXPECT_EQ(FormatFrameStamp(FromCivilUTC(2026, 12, 19, 3, 15, 51, 500)), "2026-12-19T03-15-51Z");
  EXPECT_EQ(FormatRFC3339(FromCivilUTC(1969, 12, 31, 23, 59, 59, 500000000)), "1969-12-31T23:59:59Z");
  // Out-of-range fields normalise.
  EXPECT_EQ(FromCivilUTC(2026, 13, 1, 0, 0, 0), FromCivilUTC(2027, 1, 1, 0, 0, 0));
  EXPECT_EQ(FromCivilUTC(2026, 3, 0, 0, 0, 0), FromCivilUTC(2026, 2, 28, 0, 0, 0));
}

TEST(TimeTexts, TheEarliestAndLatestTimesAreWritten) {
  EXPECT_EQ(FormatRFC3339Nano(Time(kMinDuration)), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339Nano(Time(kMaxDuration)), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatFrameStamp(Time(kMinDuration)), "1677-09-21T00-12-43.145224Z");
  EXPECT_EQ(FormatTimeLong(Time(kMaxDuration)), "2262-04-11 23:47:16.854775807 +0000 UTC");
}

TEST(TimeTexts, CivilTimesOutsideTheRangeSaturateOrAreRefused) {
  EXPECT_EQ(CivilToTime(2026, 12, 19, 3, 15, 51), FromCivilUTC(2026, 12, 19, 3, 15, 51));
  EXPECT_EQ(CivilToTime(2262, 4, 11, 23, 47, 16, 854775807), Time(kMaxDuration));
  struct Case {
    int year, month, day, hour;
    bool late;
  } cases[] = {
      {9999, 1, 1, 0, true},
      {2262, 4, 11, 24, true},
      {2262, 5, 0, 0, true},  // normalises to April 30th
      {1000, 1, 1, 0, false},
      {1677, 9, 21, 0, false},
      {2000, 1, 1, std::numeric_limits<int>::min(), false},
      {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day) + " " +
                 std::to_string(c.hour));
    EXPECT_FALSE(CivilToTime(c.year, c.month, c.day, c.hour, 0, 0).has_value());
    EXPECT_EQ(FromCivilUTC(c.year, c.month, c.day, c.hour, 0, 0), Time(c.late ? kMaxDuration : kMinDuration));
  }
}

}  // namespace
}  // namespace tutil
