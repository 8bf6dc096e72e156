// Temporary: command-line splitting and ISO duration text until the shared helpers land in
// tutil (then this file goes and the callers use tutil directly).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tutil/error.hpp"
#include "tutil/time.hpp"

#if __has_include("tutil/argv.hpp") && __has_include("tutil/duration.hpp")
#include "tutil/argv.hpp"
#include "tutil/duration.hpp"
namespace capture::pending {
// Forwards to tutil under the same name as the fallback below, so callers compile unchanged with
// either branch.
inline tutil::Result<std::vector<std::string>> SplitArgs(const std::string& s) { return tutil::ToArgv(s); }
inline std::string IsoDuration(tutil::Duration d) { return tutil::FormatIsoDuration(d); }
}  // namespace capture::pending
#else
namespace capture::pending {
// Splits on spaces and tabs outside quotes, one character at a time. Between means no argument is
// open, Inside an unquoted stretch of one, Quoted a stretch up to the matching quote. For example,
// a"b c"d yields the single argument ab cd.
inline tutil::Result<std::vector<std::string>> SplitArgs(const std::string& s) {
  enum { Between, Inside, Quoted } st = Between;
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (st != Quoted && (c == '"' || c == '\'')) {
      if (st == Between) cur.clear();
      st = Quoted;
      quote = c;
    } else if (st == Quoted && c == quote) {
      // Back to Inside, not Between, so text right after the quote joins the same argument and ""
      // alone yields an empty argument.
      st = Inside;
    } else if (c == '\\') {
      if (st == Between) {
        cur.clear();
        st = Inside;
      }
      // The next character is taken literally, within either kind of quote too: \" adds a quote
      // mark and \n a plain n.
      if (i + 1 >= s.size()) return tutil::Fail("Escape character at end string");
      cur += s[++i];
    } else if (st != Quoted && (c == ' ' || c == '\t')) {
      if (st == Inside) {
        out.push_back(cur);
        st = Between;
      }
    } else {
      if (st == Between) {
        cur.clear();
        st = Inside;
      }
      cur += c;
    }
  }
  if (st == Quoted) return tutil::Fail("Starting quote has no ending quote.");
  if (st == Inside) out.push_back(cur);
  return out;
}
// h, m and s are whole totals, so each smaller unit subtracts the larger one: 3725.9 s gives 1, 62
// and 3725, hence PT1H2M5S, with the fraction dropped.
inline std::string IsoDuration(tutil::Duration d) {
  if (d <= tutil::Duration::zero()) return "PT0S";
  auto h = std::chrono::duration_cast<std::chrono::hours>(d).count();
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out = "PT";
  if (h > 0) out += std::to_string(h) + "H";
  if (m - 60 * h > 0) out += std::to_string(m - 60 * h) + "M";
  if (s - 60 * m >= 1) out += std::to_string(s - 60 * m) + "S";
  return out;
}
}  // namespace capture::pending
#endif
