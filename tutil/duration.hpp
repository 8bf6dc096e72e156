// ISO 8601 durations of the service ("PT5M", "P1D"), log texts of times and byte counts, and the
// time stamps in the names of frame files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tutil/error.hpp"
#include "tutil/time.hpp"

namespace tutil {

// Searches the text for "P[nY][nM][nD][T][nH][nM][nS]" (first match, anywhere in the text) and
// sums the parts: a year is 365 days, a month 30 days. "T" is optional, so "P5M" is five months
// and "PT5M" five minutes. A text starting with "-" gives the negated sum. Never fails:
// unparsable text, weeks and out-of-range numbers give 0. A sum beyond the range of a Duration
// stays at the largest Duration instead of wrapping around.
Duration ParseDuration(std::string_view text);

// "PT1H1M1S" form with hours, minutes and whole seconds (no days: 25 h give "PT25H"); zero or
// negative gives "PT0S", a positive duration under a second "PT".
std::string FormatIsoDuration(Duration d);

// The text without its last character (the unit letter) as a signed decimal number in the range
// of a 32-bit integer; empty text or any failure gives 0.
int64_t ParseInt64(std::string_view text);

// Days in the month (1-12) of the year, Gregorian calendar.
int DaysIn(int month, int year);

// RFC 3339 with whole seconds in UTC, with today's UTC date (from the clock) written "..":
// "..T03:15:51Z" today, "2026-12-18T03:15:51Z" otherwise.
std::string FmtTimeForLog(Time t);

// "512B" below 1024 (negative counts too), else four decimals in binary units: "1.5000KiB",
// "1.0000MiB", up to "EiB".
std::string FmtByteBinary(int64_t n);

// The capture time in a frame file name ("frame_v1_default_2026-12-19T03-15-51.5Z.jpg"): the text
// after the last "_" and before the last ".", in the form 2026-12-19T03-15-51[.ffffff]Z.
Result<Time> ParseTimestampFromOurFile(std::string_view fileName);

// RFC 3339: 2026-12-19T03:15:51Z, 2026-12-19T03:15:51.123456789+01:00 (0 to 9 fractional digits,
// "Z" or a "+hh:mm" / "-hh:mm" offset).
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace tutil
