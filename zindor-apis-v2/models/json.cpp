#include "zindor-apis-v2/models/json.hpp"

#include <cmath>
#include <cstring>

#include "tutil/format.hpp"
#include "tutil/json_limit.hpp"
#include "tutil/timefmt.hpp"

namespace zindorapisv2 {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // i must be below s.size(): the lead byte is read without a bounds test, while cont tests the
  // later ones.
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    // Above F4 8F the code point would pass U+10FFFF.
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Days from 1970-01-01 to the given date. For 1970-01-01 itself y becomes 1969, era 4, yoe 369,
// doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so a leap day falls at its end and shifts no later month.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12; ParseTimeText tests the month before it calls this.
int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Takes digits only, no sign or space, and leaves out untouched on failure.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

enum class ZoneRule { Required, Optional };

// Parses "YYYY-MM-DDThh:mm:ss[.fraction][zone]". Without a zone (when allowed) the time is UTC.
tutil::Result<tutil::Time> ParseTimeText(std::string_view s, ZoneRule rule) {
  auto bad = [&]() { return tutil::Fail("cannot parse \"" + std::string(s) + "\" as a timestamp"); };
  int year, mon, day, hour, min, sec;
  // The length test comes before the first single-character read; Digits checks its own bounds.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, min) ||
      s[16] != ':' || !Digits(s, 17, 2, sec))
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    pos++;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is 0
    // and further ones are skipped, not rounded.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    if (pos == start) return bad();
  }
  int64_t offsetSec = 0;
  if (pos == s.size()) {
    if (rule == ZoneRule::Required) return bad();
  } else if (s[pos] == 'Z' && pos + 1 == s.size()) {
    pos++;
  } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    // "+02:00" gives 7200, which is subtracted below: 10:00:00+02:00 is 08:00:00 UTC.
    offsetSec = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || day > DaysIn(year, mon) || hour > 23 || min > 59 || sec > 59) return bad();
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                 min * 60 + sec - offsetSec;
  // Range of tutil::Time (int64 nanoseconds): times before it read as unset, after it as the latest.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // Both limits stop one second short so that adding up to 999999999 ns cannot overflow.
  constexpr int64_t kMinSecs = std::numeric_limits<int64_t>::min() / 1000000000 + 1;
  if (secs < kMinSecs) return tutil::Time{};
  if (secs > kMaxSecs) return tutil::Time(tutil::kMaxDuration);
  return tutil::Time(tutil::Duration(secs * 1000000000 + nanos));
}

}  // namespace

// Upper-casing lets "2024-05-01t10:00:00z" through, since the parser knows only "T" and "Z".
tutil::Result<tutil::Time> ParseServiceTime(std::string_view text) {
  std::string up(text);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return ParseTimeText(up, ZoneRule::Optional);
}

// Lower-case "t" or "z" fails here because the text is parsed as it stands.
tutil::Result<tutil::Time> ParsePlainTime(std::string_view text) { return ParseTimeText(text, ZoneRule::Required); }

std::string FormatJSONTime(tutil::Time t) {
  // This text lies before the range of tutil::Time, so ParseTimeText reads it back as the unset
  // time.
  if (tutil::IsZero(t)) return "0001-01-01T00:00:00Z";
  return tutil::FormatRFC3339Nano(t);
}

std::string FormatJSONNumber(double v) {
  if (!std::isfinite(v)) return "";
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  std::string out = tutil::ShortestFloatText(v, exp ? tutil::FloatForm::Scientific : tutil::FloatForm::Fixed);
  if (exp) {
    // 1e-07 -> 1e-7
    size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

namespace json_detail {

void Writer::String(std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9)
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void Writer::Time(tutil::Time t) {
  out += '"';
  out += FormatJSONTime(t);
  out += '"';
}

bool KeyEqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string KindName(const nlohmann::json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "a flag";
  // Integers are tested first because is_number is true for them too.
  if (j.is_number_integer() || j.is_number_unsigned()) return "an integer";
  if (j.is_number()) return "a number";
  if (j.is_string()) return "a text";
  if (j.is_array()) return "a list";
  if (j.is_object()) return "an object";
  return "a value";
}

tutil::Error WrongKind(std::string_view key, std::string_view want, const nlohmann::json& j) {
  return tutil::Error("JSON key \"" + std::string(key) + "\": expected " + std::string(want) + ", got " + KindName(j));
}

tutil::Result<nlohmann::json> ParseJSONText(std::string_view text) {
  // Depth is checked on the raw text, before the parser builds a tree from it.
  if (auto at = tutil::JSONTooDeepAt(text))
    return tutil::Fail("malformed JSON: nesting deeper than " + std::to_string(tutil::kMaxJSONDepth) +
                       " levels at byte " + std::to_string(*at));
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The parser's message names the position; the piece of text it quotes after "last read"
    // (which may be part of a token) is left out.
    std::string what = e.what();
    if (auto cut = what.find("; last read"); cut != std::string::npos) what.erase(cut);
    return tutil::Fail("malformed JSON: " + what);
  }
}

}  // namespace json_detail

}  // namespace zindorapisv2
