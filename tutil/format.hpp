// printf-style formatting with the verbs the log lines of the system use: %s, %v, %d, %f, %.2f,
// %.4f, %q, %x, %t and %% (flags - + 0 and blank, width and precision are honoured). Every value
// has an ordinary text: durations print compactly (2m0s), times in the long date form, errors as
// their message, booleans as true/false. A type can take part by providing ToLogText(const T&)
// found by argument-dependent lookup.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tutil/error.hpp"
#include "tutil/time.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {

struct FmtArg {
  enum class Kind { Int, Uint, Float, Text, Bool } kind = Kind::Text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;
  bool b = false;
};

inline FmtArg MakeFmtArg(bool v) { FmtArg a; a.kind = FmtArg::Kind::Bool; a.b = v; return a; }
template <std::signed_integral T>
FmtArg MakeFmtArg(T v) { FmtArg a; a.kind = FmtArg::Kind::Int; a.i = v; return a; }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
FmtArg MakeFmtArg(T v) { FmtArg a; a.kind = FmtArg::Kind::Uint; a.u = v; return a; }
template <std::floating_point T>
FmtArg MakeFmtArg(T v) { FmtArg a; a.kind = FmtArg::Kind::Float; a.f = static_cast<double>(v); return a; }
inline FmtArg MakeFmtArg(std::string_view v) { FmtArg a; a.text = std::string(v); return a; }
inline FmtArg MakeFmtArg(const std::string& v) { FmtArg a; a.text = v; return a; }
inline FmtArg MakeFmtArg(const char* v) { FmtArg a; a.text = v != nullptr ? v : ""; return a; }
inline FmtArg MakeFmtArg(char* v) { return MakeFmtArg(static_cast<const char*>(v)); }
inline FmtArg MakeFmtArg(Duration d) { return MakeFmtArg(FormatDuration(d)); }
template <typename Rep, typename Period>
  requires(!std::same_as<std::chrono::duration<Rep, Period>, Duration>)
FmtArg MakeFmtArg(std::chrono::duration<Rep, Period> d) {
  return MakeFmtArg(std::chrono::duration_cast<Duration>(d));
}
inline FmtArg MakeFmtArg(Time t) { return MakeFmtArg(FormatTimeLong(t)); }
inline FmtArg MakeFmtArg(const Error& e) { return MakeFmtArg(e.What()); }
template <typename T>
FmtArg MakeFmtArg(const std::optional<T>& v) {
  if (!v) return MakeFmtArg("<nil>");
  return MakeFmtArg(*v);
}
template <typename T>
  requires requires(const T& t) { { ToLogText(t) } -> std::convertible_to<std::string>; }
FmtArg MakeFmtArg(const T& v) { return MakeFmtArg(std::string(ToLogText(v))); }

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);
// The operands' texts separated by single blanks (print-line style, without the line break).
std::string JoinArgs(const std::vector<FmtArg>& args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatArgs(format, std::vector<FmtArg>{MakeFmtArg(args)...});
}

template <typename... Args>
std::string Sprintln(const Args&... args) {
  return JoinArgs(std::vector<FmtArg>{MakeFmtArg(args)...});
}

}  // namespace tutil
