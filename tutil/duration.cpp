/*
 * Converts between text and times, and formats byte counts for logs. The parsers share small
 * helpers that take the text and a position by reference and move the position past what they
 * accept, so a fixed format becomes a chain of calls that stops at the first mismatch.
 * ParseTimestampFromOurFile and ParseRFC3339 then check the fields with ValidCivil, hand them to
 * CivilToTime and report a failure as an Error. ParseDuration and ParseInt64 have no error path
 * and fall back to 0.
 */
#include "tutil/duration.hpp"

#include <charconv>
#include <chrono>

#include "tutil/clock.hpp"
#include "tutil/format.hpp"
#include "tutil/strings.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// At text[pos]: a run of digits followed by unit. On success returns "digits+unit" and moves pos.
std::string_view TakeGroup(std::string_view text, size_t& pos, char unit) {
  // Scans with a copy of the position, so a group with another unit leaves pos alone and the next
  // unit is tried on the same digits. In "P5D" the attempts for Y and M both stop at the D and
  // return empty; the attempt for D then takes "5D".
  size_t i = pos;
  while (i < text.size() && IsDigit(text[i])) i++;
  if (i == pos || i >= text.size() || text[i] != unit) return {};
  // The unit letter stays in the group because ParseInt64 drops the last character.
  std::string_view group = text.substr(pos, i + 1 - pos);
  pos = i + 1;
  return group;
}

// a * b + acc with saturation at the Duration limits (all operands non-negative here).
bool MulAdd(uint64_t a, uint64_t b, uint64_t& acc) {
  // When this returns false, acc may already hold a wrapped or too large sum, so the caller has to
  // discard it, as ParseDuration does by switching to kMaxDuration.
  uint64_t prod;
  if (__builtin_mul_overflow(a, b, &prod)) return false;
  if (__builtin_add_overflow(acc, prod, &acc)) return false;
  return acc <= static_cast<uint64_t>(kMaxDuration.count());
}

// Reads exactly n digits at text[pos] as a number.
bool Digits(std::string_view text, size_t& pos, size_t n, int& out) {
  // pos and out change only on success; a failed call leaves both as they were.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = text[pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  pos++;
  return true;
}

// Fraction ".ddd" with minDigits..maxDigits digits as nanoseconds; absent fraction gives 0.
bool Fraction(std::string_view text, size_t& pos, size_t minDigits, size_t maxDigits, int64_t& nanos) {
  nanos = 0;
  if (pos >= text.size() || text[pos] != '.') return true;
  size_t start = ++pos;
  while (pos < text.size() && IsDigit(text[pos])) pos++;
  size_t n = pos - start;
  // Both callers pass a minimum of 1, so a dot without digits is an error, while a missing dot was
  // accepted above.
  if (n < minDigits || n > maxDigits) return false;
  int64_t v = 0;
  // Pads on the right to nine places, which makes the number nanoseconds: ".5" becomes 500000000
  // and ".000001" becomes 1000.
  for (size_t i = 0; i < 9; i++) v = v * 10 + (i < n ? text[start + i] - '0' : 0);
  nanos = v;
  return true;
}

// The month is tested before DaysIn is called, because DaysIn would normalise month 13 to January
// of the next year instead of refusing it. Hours, minutes and seconds need no lower bound, since
// Digits yields no negative numbers. Second 60, a leap second, is refused.
bool ValidCivil(int year, int month, int day, int hour, int minute, int second) {
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(month, year) && hour <= 23 && minute <= 59 &&
         second <= 59 && year >= 0;
}

}  // namespace

int64_t ParseInt64(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view num = text.substr(0, text.size() - 1);
  // std::from_chars does not accept a leading plus sign, so it is removed here.
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  if (num.empty()) return 0;
  // The 32-bit type sets the accepted range: "2147483648S" fails in from_chars and gives 0, not a
  // clamped value.
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // The whole number must be consumed; "12xS" gives 0 rather than 12.
  if (ec != std::errc() || ptr != num.data() + num.size()) return 0;
  return v;
}

Duration ParseDuration(std::string_view text) {
  size_t p = text.find('P');
  if (p == std::string_view::npos) return Duration(0);
  size_t pos = p + 1;
  // The groups are taken in this fixed order, and the position of "T" tells the two M units apart:
  // in "PT5M" the month attempt fails at the T, which is then skipped before minutes are tried.
  // Text after the last group that fits is ignored, so "PT5S3M" is five seconds.
  std::string_view years = TakeGroup(text, pos, 'Y');
  std::string_view months = TakeGroup(text, pos, 'M');
  std::string_view days = TakeGroup(text, pos, 'D');
  if (pos < text.size() && text[pos] == 'T') pos++;
  std::string_view hours = TakeGroup(text, pos, 'H');
  std::string_view minutes = TakeGroup(text, pos, 'M');
  std::string_view seconds = TakeGroup(text, pos, 'S');

  constexpr uint64_t kSec = 1000000000ULL;
  constexpr uint64_t kHour = 3600 * kSec;
  constexpr uint64_t kDay = 24 * kHour;
  struct Part {
    std::string_view text;
    uint64_t unit;
  } parts[] = {{years, 365 * kDay}, {months, 30 * kDay}, {days, kDay},
               {hours, kHour},      {minutes, 60 * kSec}, {seconds, kSec}};
  // The groups hold digits only, so each value is 0 or positive.
  uint64_t sum = 0;
  bool saturated = false;
  // An absent group is empty, reads as 0 and is skipped. For "P2147483647Y" the product alone
  // exceeds 64 bits, so MulAdd fails and the loop ends.
  for (const auto& part : parts) {
    int64_t v = ParseInt64(part.text);
    if (v <= 0) continue;
    if (!MulAdd(static_cast<uint64_t>(v), part.unit, sum)) {
      saturated = true;
      break;
    }
  }
  Duration d = saturated ? kMaxDuration : Duration(static_cast<int64_t>(sum));
  if (!text.empty() && text[0] == '-') d = -d;
  return d;
}

std::string FormatIsoDuration(Duration d) {
  if (d <= Duration::zero()) return "PT0S";
  // These are totals, not clock fields, so the larger units are subtracted below: 5400 s gives h =
  // 1, m = 90 and s = 5400, leaving 30 minutes and 0 seconds, "PT1H30M".
  int64_t h = std::chrono::duration_cast<std::chrono::hours>(d).count();
  int64_t m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out = "PT";
  if (h > 0) out += std::to_string(h) + "H";
  if (m - 60 * h > 0) out += std::to_string(m - 60 * h) + "M";
  if (s - 60 * m >= 1) out += std::to_string(s - 60 * m) + "S";
  return out;
}

int DaysIn(int month, int year) {
  using namespace std::chrono;
  if (month < 1 || month > 12) {
    // Out-of-range months normalise like a calendar date would.
    int y = year + (month - 1) / 12;
    int m = (month - 1) % 12;
    // Division and remainder truncate toward zero, so month 0 of 2026 arrives here with y = 2026
    // and m = -1; the correction makes it m = 11 of 2025, which is December.
    if (m < 0) {
      m += 12;
      y--;
    }
    year = y;
    month = m + 1;
  }
  year_month_day_last last{std::chrono::year(year), month_day_last{std::chrono::month(static_cast<unsigned>(month))}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

std::string FmtTimeForLog(Time t) {
  std::string text = FormatRFC3339(t);
  // The date is taken at each call, so a time logged as ".." today appears with its full date
  // after midnight UTC.
  CivilTime today = ToCivilUTC(Now());
  std::string date = Sprintf("%04d-%02d-%02d", today.year, today.month, today.day);
  return ReplaceAll(text, date, "..");
}

std::string FmtByteBinary(int64_t n) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return std::to_string(n) + "B";
  int64_t div = kUnit;
  int exp = 0;
  // Each round moves one unit up while at least 1024 of the current one remain: 1048576 starts
  // with q = 1024, runs once and ends with div = 1048576 and exp = 1, "1.0000MiB". The largest
  // int64_t stops at exp = 5, the last letter of the table.
  for (int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    exp++;
  }
  return Sprintf("%.4f%siB", static_cast<double>(n) / static_cast<double>(div), std::string(1, "KMGTPE"[exp]));
}

Result<Time> ParseTimestampFromOurFile(std::string_view fileName) {
  std::string after = SubstringAfterLast(fileName, "_");
  // The last dot is the one before the extension, so a dot in front of fractional seconds stays in
  // the stamp. A name without a dot gives an empty stamp and fails below.
  size_t dot = after.rfind('.');
  std::string stamp = dot == std::string::npos ? "" : after.substr(0, dot);
  auto bad = [&] { return Fail(Sprintf("parsing time %q: not a frame time stamp (2006-01-02T15-04-05.999999Z)", stamp)); };
  std::string_view s = stamp;
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  int64_t nanos = 0;
  // The integers start uninitialised; each is set by its Digits call, and a failed call returns
  // before any of them is read. The final size test refuses text after the "Z".
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, day) || !Expect(s, pos, 'T') || !Digits(s, pos, 2, hour) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, minute) || !Expect(s, pos, '-') || !Digits(s, pos, 2, second) ||
      !Fraction(s, pos, 1, 6, nanos) || !Expect(s, pos, 'Z') || pos != s.size())
    return bad();
  if (!ValidCivil(year, month, day, hour, minute, second)) return bad();
  auto t = CivilToTime(year, month, day, hour, minute, second, nanos);
  if (!t) return Fail(Sprintf("parsing time %q: out of the range of a time", stamp));
  return *t;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Sprintf("parsing time %q: not an RFC 3339 time", std::string(s))); };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  int64_t nanos = 0;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, day) || !Expect(s, pos, 'T') || !Digits(s, pos, 2, hour) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, minute) || !Expect(s, pos, ':') || !Digits(s, pos, 2, second) ||
      !Fraction(s, pos, 1, 9, nanos))
    return bad();
  if (!ValidCivil(year, month, day, hour, minute, second)) return bad();
  int offsetMinutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    pos++;
    int oh, om;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om) || oh > 23 || om > 59) return bad();
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The offset is subtracted to get UTC. 03:15 at +01:00 passes hour 3 and minute -45, so this
  // relies on CivilToTime carrying minutes outside 0 to 59 into the hour, and from there into the
  // date.
  auto t = CivilToTime(year, month, day, hour, minute - offsetMinutes, second, nanos);
  if (!t) return Fail(Sprintf("parsing time %q: out of the range of a time", std::string(s)));
  return *t;
}

}  // namespace tutil
