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
  auto ns = t.time_since_epoch();
  auto days = floor<std::chrono::days>(ns);
  auto rest = ns - days;
  year_month_day ymd{sys_days(days)};
  auto hms = hh_mm_ss<nanoseconds>(duration_cast<nanoseconds>(rest));
  return CivilTime{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                   static_cast<int64_t>(hms.subseconds().count())};
}

Time FromCivilUTC(int year, int month, int day, int hour, int minute, int second, int64_t nanos) {
  using namespace std::chrono;
  // Normalise the month first, then let day arithmetic carry the rest.
  int y = year + (month - 1) / 12;
  int m = (month - 1) % 12;
  if (m < 0) {
    m += 12;
    y -= 1;
  }
  sys_days base = sys_days(std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(m + 1)) / 1);
  auto tp = base + std::chrono::days(day - 1) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
  return Time(duration_cast<nanoseconds>(tp.time_since_epoch()));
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

std::string FormatTimeLongLocal(Time t) {
  using namespace std::chrono;
  time_t secs = static_cast<time_t>(floor<seconds>(t.time_since_epoch()).count());
  int64_t nanos = (t.time_since_epoch() - floor<seconds>(t.time_since_epoch())).count();
  struct tm lt {};
  localtime_r(&secs, &lt);
  char zone[16] = {0};
  strftime(zone, sizeof zone, "%z", &lt);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                     lt.tm_hour, lt.tm_min, lt.tm_sec, NanoFraction(nanos, 9), zone,
                     lt.tm_zone != nullptr ? lt.tm_zone : "");
}

std::string FormatFrameStamp(Time t) {
  CivilTime c = ToCivilUTC(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}{}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     NanoFraction(c.nanos, 6));
}

}  // namespace tutil
