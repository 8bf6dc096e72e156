#include "tutil/timefmt.hpp"

#include <ctime>
#include <fmt/format.h>

namespace tutil {

namespace {

// Integer part and fraction of v / 10^prec, fraction without trailing zeros ("" when zero).
std::string FracText(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; i++) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

std::string NanoFraction(int64_t nanos, int maxDigits) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09}", nanos).substr(0, static_cast<size_t>(maxDigits));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "" : "." + digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  uint64_t u = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FracText(u, 3) + "\xC2\xB5s";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    std::string s = std::to_string(secs % 60);
    if (nanos != 0) {
      std::string digits = fmt::format("{:09}", nanos);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    s += "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      s = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

CivilTime ToCivilUTC(Time t) {
  using namespace std::chrono;
  // Seconds and fraction first, then days: the start of the earliest instants' day lies before
  // the range of a Time, so it must never be taken in nanoseconds.
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400, sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days(std::chrono::days(days))};
  return CivilTime{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(sod / 3600),
                   static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60), frac};
}

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12), in 64 bits.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since the epoch of the civil fields. Every int field fits into these sums without
// overflow; only the step to nanoseconds can leave the range of a Time.
int64_t CivilSeconds(int year, int month, int day, int hour, int minute, int second) {
  // Normalise the month first, then let plain day and second arithmetic carry the rest.
  int64_t y = static_cast<int64_t>(year) + (static_cast<int64_t>(month) - 1) / 12;
  int64_t m = (static_cast<int64_t>(month) - 1) % 12;
  if (m < 0) {
    m += 12;
    y -= 1;
  }
  const int64_t days = DaysFromCivil(y, m + 1, 1) + static_cast<int64_t>(day) - 1;
  return days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
}

}  // namespace

std::optional<Time> CivilToTime(int year, int month, int day, int hour, int minute, int second, int64_t nanos) {
  int64_t secs = CivilSeconds(year, month, day, hour, minute, second);
  // Before the epoch the fraction is borrowed from the next second, so that the earliest Time
  // (a whole second plus a fraction before 1970) stays reachable.
  if (secs < 0 && nanos > 0) {
    secs += 1;
    nanos -= 1000000000;
  }
  int64_t ns, total;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &total))
    return std::nullopt;
  return Time(Duration(total));
}

Time FromCivilUTC(int year, int month, int day, int hour, int minute, int second, int64_t nanos) {
  if (auto t = CivilToTime(year, month, day, hour, minute, second, nanos)) return *t;
  const int64_t secs = CivilSeconds(year, month, day, hour, minute, second);
  const bool late = secs > 0 || (secs == 0 && nanos > 0);
  return Time(late ? kMaxDuration : kMinDuration);
}

std::string FormatRFC3339(Time t) {
  CivilTime c = ToCivilUTC(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string FormatRFC3339Nano(Time t) {
  CivilTime c = ToCivilUTC(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     NanoFraction(c.nanos, 9));
}

std::string FormatTimeLong(Time t) {
  CivilTime c = ToCivilUTC(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, NanoFraction(c.nanos, 9));
}

std::optional<LocalCivilTime> ToCivilLocal(Time t) {
  using namespace std::chrono;
  const int64_t secs64 = floor<seconds>(t.time_since_epoch()).count();
  const int64_t nanos = (t.time_since_epoch() - floor<seconds>(t.time_since_epoch())).count();
  const time_t secs = static_cast<time_t>(secs64);
  if (static_cast<int64_t>(secs) != secs64) return std::nullopt;  // would wrap
  struct tm lt {};
  if (localtime_r(&secs, &lt) == nullptr) return std::nullopt;
  char offset[16] = {0};
  strftime(offset, sizeof offset, "%z", &lt);
  return LocalCivilTime{CivilTime{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, nanos},
                        offset, lt.tm_zone != nullptr ? lt.tm_zone : ""};
}

std::string FormatTimeLongLocal(Time t) {
  auto local = ToCivilLocal(t);
  if (!local) return FormatTimeLong(t);
  const CivilTime& c = local->civil;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     NanoFraction(c.nanos, 9), local->offset, local->zone);
}

std::string FormatFrameStamp(Time t) {
  CivilTime c = ToCivilUTC(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}{}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     NanoFraction(c.nanos, 6));
}

}  // namespace tutil
