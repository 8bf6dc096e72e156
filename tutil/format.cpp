/*
 * Formats text in the printf style from a list of typed arguments, so a verb that does not fit its
 * argument still produces text and never reads wrong memory. FormatArgs walks the format string,
 * collects flags, width and precision into a Spec and hands each verb with its argument to
 * FormatOne, which builds the digits or text and lets Pad apply the width. PlainText is the
 * verb-independent form, shared with JoinArgs. Mistakes in the format appear as "%!" markers in
 * the output.
 */
#include "tutil/format.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace tutil {

namespace {

// Iterates over unsigned char so that bytes from 0x80 up are not negative and fail the
// control-character test; UTF-8 text passes through unchanged.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string PlainText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Int: return std::to_string(a.i);
    case FmtArg::Kind::Uint: return std::to_string(a.u);
    case FmtArg::Kind::Float: return ShortestFloatText(a.f);
    case FmtArg::Kind::Bool: return a.b ? "true" : "false";
    case FmtArg::Kind::Text: return a.text;
  }
  return "";
}

// A width or precision of -1 means not given, which differs from an explicit 0: "%.0f" prints no
// decimals, while "%f" falls back to six.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
};

// The width counts bytes, not characters, and never shortens the text. Left alignment wins over
// zero filling, and zeros are used only for numeric results.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = static_cast<size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go behind a sign: "-5" at width 5 becomes "-0005".
    size_t signPos = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(signPos, std::string(n, '0'));
  }
  return std::string(n, ' ') + s;
}

std::string FormatOne(char verb, const Spec& sp, const FmtArg& a) {
  switch (verb) {
    case 'd': {
      std::string s;
      // A float is cut toward zero, so 3.9 prints as "3"; text and bools skip the number handling
      // and keep their plain form.
      if (a.kind == FmtArg::Kind::Int) s = std::to_string(a.i);
      else if (a.kind == FmtArg::Kind::Uint) s = std::to_string(a.u);
      else if (a.kind == FmtArg::Kind::Float) s = std::to_string(static_cast<int64_t>(a.f));
      else return Pad(PlainText(a), sp, false);
      // The sign is added before padding so that it counts toward the width and Pad finds it:
      // "%+05d" of 42 gives "+0042".
      if (sp.plus && s[0] != '-') s = "+" + s;
      return Pad(s, sp, true);
    }
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      double v = a.kind == FmtArg::Kind::Float ? a.f
                 : a.kind == FmtArg::Kind::Int ? static_cast<double>(a.i)
                 : a.kind == FmtArg::Kind::Uint ? static_cast<double>(a.u)
                                                 : 0;
      if (a.kind == FmtArg::Kind::Text || a.kind == FmtArg::Kind::Bool) return Pad(PlainText(a), sp, false);
      int prec = sp.precision < 0 ? 6 : sp.precision;
      std::string s;
      // Without a precision, %g prints the shortest digits that read back as the same value, not
      // six significant ones.
      if (verb == 'g' && sp.precision < 0) s = ShortestFloatText(v);
      else if (verb == 'g') s = fmt::format("{:.{}g}", v, prec);
      else if (verb == 'e') s = fmt::format("{:.{}e}", v, prec);
      else s = fmt::format("{:.{}f}", v, prec);
      if (sp.plus && s[0] != '-') s = "+" + s;
      return Pad(s, sp, true);
    }
    case 'x':
    case 'X': {
      std::string s;
      // Negating after the cast to unsigned also works for the smallest int64_t, whose positive
      // counterpart does not fit the signed type. -255 prints as "-ff".
      if (a.kind == FmtArg::Kind::Int) s = a.i < 0 ? "-" + fmt::format("{:x}", -static_cast<uint64_t>(a.i)) : fmt::format("{:x}", a.i);
      else if (a.kind == FmtArg::Kind::Uint) s = fmt::format("{:x}", a.u);
      else {
        // Text is dumped byte by byte, two digits each: "AZ" gives "415a".
        for (unsigned char c : PlainText(a)) s += fmt::format("{:02x}", c);
      }
      if (verb == 'X')
        for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      return Pad(s, sp, true);
    }
    case 'q': return Pad(Quote(PlainText(a)), sp, false);
    case 't':
    case 's':
    case 'v':
    // An unknown verb is treated like %v, so its argument is still printed and consumed.
    default: {
      std::string s = PlainText(a);
      // The precision limits bytes, so it can split a multi-byte character; "%.3s" of "abcdef"
      // gives "abc".
      if (verb == 's' && sp.precision >= 0 && static_cast<int>(s.size()) > sp.precision) s.resize(static_cast<size_t>(sp.precision));
      return Pad(s, sp, false);
    }
  }
}

}  // namespace

// From the shortest digits that fmt finds. std::to_chars would bring in libstdc++'s own
// conversion and its 100 KB of tables beside fmt's, and with them libm (its rounding-mode calls)
// into the runner.
std::string ShortestFloatText(double v, FloatForm form) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", v);  // shortest digits, "123.45", "1e-05" or "1.5e+20"
  std::string sign;
  if (text[0] == '-') sign = "-", text.erase(0, 1);
  // The significant digits, and where the decimal point falls after the first of them.
  int exponent = 0;
  if (size_t e = text.find('e'); e != std::string::npos) {
    exponent = std::atoi(text.c_str() + e + 1);
    text.resize(e);
  }
  // Reduces the text to bare digits and a point position. 0.05 gives "005" with point 1; dropping
  // two leading zeros leaves "5" with point -1, meaning one zero between the decimal point and the
  // digit.
  std::string digits;
  int point = -1;
  for (char c : text) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits += c;
    }
  }
  if (point < 0) point = static_cast<int>(digits.size());
  size_t lead = digits.find_first_not_of('0');
  // Only zeros were found; the sign is kept, so negative zero prints as "-0".
  if (lead == std::string::npos) return sign + (form == FloatForm::Scientific ? "0e+00" : "0");
  digits.erase(0, lead);
  point += exponent - static_cast<int>(lead);
  // Trailing zeros go too, but point stays: 100000 becomes "1" with point 6.
  digits.erase(digits.find_last_not_of('0') + 1);
  const int n = static_cast<int>(digits.size());

  std::string fixed;
  // Three layouts by point: "5" with -1 gives "0.05", "12345" with 3 gives "123.45", and a point
  // at or behind the last digit is an integer.
  if (point <= 0) {
    fixed = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= n) {
    fixed = fmt::format("{:.0f}", std::fabs(v));  // an integer: all its digits, exact past 2^53
  } else {
    fixed = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  std::string scientific = digits.substr(0, 1);
  if (n > 1) scientific += "." + digits.substr(1);
  // The scientific exponent is one less than point, because one digit stands before the decimal
  // point.
  scientific += fmt::format("e{}{:02}", point - 1 < 0 ? '-' : '+', std::abs(point - 1));
  if (form == FloatForm::Fixed) return sign + fixed;
  if (form == FloatForm::Scientific) return sign + scientific;
  // The shorter form wins and a tie goes to fixed: 100000 becomes "1e+05", while 10000 stays as it
  // is, both forms having five characters.
  return sign + (scientific.size() < fixed.size() ? scientific : fixed);
}

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i + 1] == '%') {
      out += '%';
      i++;
      continue;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < format.size(); j++) {
      char f = format[j];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else break;
    }
    // A leading 0 was already taken as a flag, so "%05d" arrives here with only the 5. The first
    // digit replaces the -1, and further ones shift it by ten.
    while (j < format.size() && isdigit(static_cast<unsigned char>(format[j]))) {
      sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (format[j] - '0');
      j++;
    }
    if (j < format.size() && format[j] == '.') {
      j++;
      // A dot without digits means precision 0.
      sp.precision = 0;
      while (j < format.size() && isdigit(static_cast<unsigned char>(format[j]))) {
        sp.precision = sp.precision * 10 + (format[j] - '0');
        j++;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    // Moves to the verb; the loop's own increment then steps past it.
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(verb, sp, args[next++]);
  }
  // Left-over arguments are appended so that no value is lost from the message: "%d" with 1 and 2
  // gives "1%!(EXTRA 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); k++) {
      if (k > next) out += ", ";
      out += PlainText(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string JoinArgs(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    out += PlainText(args[i]);
  }
  return out;
}

}  // namespace tutil
