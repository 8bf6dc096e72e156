// Texts of durations and times used in log lines, request files and file names.
#pragma once

#include <optional>
#include <string>

#include "tutil/time.hpp"

namespace tutil {

// Compact duration text: 1h0m0s, 2m0s, 12.345s, 250ms, 1.5µs, 7ns, 0s; negative values get "-".
std::string FormatDuration(Duration d);

// RFC 3339 in UTC with whole seconds: 2026-12-19T03:15:51Z.
std::string FormatRFC3339(Time t);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped:
// 2026-12-19T03:15:51.5Z, 2026-12-19T03:15:51Z.
std::string FormatRFC3339Nano(Time t);
// Long date form: 2024-03-05 14:10:00.25 +0000 UTC (fraction as in FormatRFC3339Nano).
std::string FormatTimeLong(Time t);
// The same form in the machine's local time zone: 2024-03-05 15:10:00.25 +0100 CET.
std::string FormatTimeLongLocal(Time t);
// Frame-file time stamp: 2026-12-19T03-15-51.123456Z (microseconds, trailing zeros dropped;
// no fraction when it is zero).
std::string FormatFrameStamp(Time t);

// Civil date and time of an instant in UTC.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;  // 0..999999999
};
CivilTime ToCivilUTC(Time t);
// The same in the machine's local time zone, with the zone's offset ("+0100") and abbreviation
// ("CET"); none where the C library's time_t cannot hold the time (after 19 January 2038 where
// time_t has 32 bits, as on Debian armel): callers then show the UTC form, never a wrapped date.
struct LocalCivilTime {
  CivilTime civil;
  std::string offset, zone;
};
std::optional<LocalCivilTime> ToCivilLocal(Time t);
// The instant of a civil UTC date and time (fields may be out of range: they normalise), or none
// when it lies outside the range of a Time (about 1677-09-21 to 2262-04-11).
std::optional<Time> CivilToTime(int year, int month, int day, int hour, int minute, int second, int64_t nanos = 0);
// The same, saturating instead: instants before the range give the earliest Time, after it the
// latest.
Time FromCivilUTC(int year, int month, int day, int hour, int minute, int second, int64_t nanos = 0);

}  // namespace tutil
