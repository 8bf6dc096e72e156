// printf-style formatting with the verbs the log lines of the system use: %s, %v, %d, %f, %.2f,
// %.4f, %q, %x, %t and %% (flags - + 0 and blank, width and precision are honoured). Every value
// has an ordinary text: durations print compactly (2m0s), times in the long date form, errors as
// their message, a module's kinds of failure as their text, booleans as true/false. A type can
// take part by providing ToLogText(const T&) found by argument-dependent lookup.
//
// The format string of Sprintf and Logf is checked against the operands at compile time
// (FormatString): a verb without an operand, an operand without a verb, an unknown verb and a
// verb that does not fit its operand (%d with a text, %t with a number, ...) do not compile. A
// format string that is not a literal goes through RuntimeFormat and is formatted unchecked.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
// A module's kind of failure (tutil/error.hpp) prints as its text.
template <ErrorKind T>
FmtArg MakeFmtArg(T kind) {
  return MakeFmtArg(std::string_view(ErrorKindText(kind)));
}
template <typename T>
FmtArg MakeFmtArg(const std::optional<T>& v) {
  if (!v) return MakeFmtArg("<nil>");
  return MakeFmtArg(*v);
}
template <typename T>
  requires requires(const T& t) { { ToLogText(t) } -> std::convertible_to<std::string>; }
FmtArg MakeFmtArg(const T& v) { return MakeFmtArg(std::string(ToLogText(v))); }

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);

// The shortest text of a finite or infinite value that reads back as it, as std::to_chars gives it
// with no precision: in the chosen form, or (Shortest) fixed or scientific, whichever is
// shorter, fixed on a tie. %v prints a float so. "1e-05", "1e+21", "0.1", "100"; NaN is "nan".
enum class FloatForm { Shortest, Fixed, Scientific };
std::string ShortestFloatText(double v, FloatForm form = FloatForm::Shortest);
// The operands' texts separated by single blanks (print-line style, without the line break).
std::string JoinArgs(const std::vector<FmtArg>& args);

// What an operand is to the verbs, decided by its type the way MakeFmtArg decides its text.
enum class FmtKind { Int, Float, Bool, Text };

template <typename T>
struct FmtKindOf {
  static constexpr FmtKind value = std::same_as<T, bool>    ? FmtKind::Bool
                                   : std::integral<T>       ? FmtKind::Int
                                   : std::floating_point<T> ? FmtKind::Float
                                                            : FmtKind::Text;
};
template <typename T>
struct FmtKindOf<std::optional<T>> : FmtKindOf<std::remove_cvref_t<T>> {};

// The operand kinds each verb takes. %s and %v print any operand's ordinary text.
constexpr bool VerbFits(char verb, FmtKind kind) {
  switch (verb) {
    case 's':
    case 'v': return true;
    case 'd': return kind == FmtKind::Int;
    case 'f':
    case 'F':
    case 'e':
    case 'g': return kind == FmtKind::Float || kind == FmtKind::Int;
    case 'x':
    case 'X': return kind == FmtKind::Int || kind == FmtKind::Text;
    case 'q': return kind == FmtKind::Text;
    case 't': return kind == FmtKind::Bool;
    default: return false;
  }
}

constexpr bool IsKnownVerb(char verb) { return std::string_view("svdfFegxXqt").find(verb) != std::string_view::npos; }

// A format string found wrong at compile time calls one of these; none is constexpr, so the
// call stops the compile and the compiler's message names the fault.
namespace format_check {
void FormatHasMoreVerbsThanOperands();
void FormatHasMoreOperandsThanVerbs();
void FormatHasUnknownVerb();
void FormatVerbDoesNotFitOperand();
void FormatEndsInsideAVerb();
}  // namespace format_check

// Walks the format as FormatArgs does and checks each verb against the next operand's kind.
consteval void CheckFormat(std::string_view format, const FmtKind* kinds, std::size_t count) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      i++;
      continue;
    }
    std::size_t j = i + 1;
    while (j < format.size() && std::string_view("-+0 ").find(format[j]) != std::string_view::npos) j++;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') j++;
    if (j < format.size() && format[j] == '.') {
      j++;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') j++;
    }
    if (j >= format.size()) format_check::FormatEndsInsideAVerb();
    const char verb = format[j];
    i = j;
    if (!IsKnownVerb(verb)) format_check::FormatHasUnknownVerb();
    if (next >= count) format_check::FormatHasMoreVerbsThanOperands();
    if (!VerbFits(verb, kinds[next])) format_check::FormatVerbDoesNotFitOperand();
    next++;
  }
  if (next < count) format_check::FormatHasMoreOperandsThanVerbs();
}

// A format string that is not known at compile time (see RuntimeFormat).
struct RuntimeFormatString {
  std::string_view text;
};

// Formats with a format string made at run time, without the compile-time check; a missing or
// extra operand then shows in the text ("%!s(MISSING)", "%!(EXTRA ...)"). The string must
// outlive the Sprintf or Logf call it is passed to.
constexpr RuntimeFormatString RuntimeFormat(std::string_view format) { return {format}; }

// A format string checked at compile time against operands of the given kinds. Both
// constructors are implicit, so that a literal (or RuntimeFormat) is passed as it is.
template <FmtKind... Kinds>
class BasicFormatString {
 public:
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormatString(const S& format) : text_(format) {
    constexpr std::array<FmtKind, sizeof...(Kinds)> kinds{Kinds...};
    CheckFormat(text_, kinds.data(), kinds.size());
  }
  constexpr BasicFormatString(RuntimeFormatString format) : text_(format.text) {}

  constexpr std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

// The format string type for operands of types Args.
template <typename... Args>
using FormatString = BasicFormatString<FmtKindOf<std::remove_cvref_t<Args>>::value...>;

template <typename... Args>
std::string Sprintf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  return FormatArgs(format.get(), std::vector<FmtArg>{MakeFmtArg(args)...});
}

template <typename... Args>
std::string Sprintln(const Args&... args) {
  return JoinArgs(std::vector<FmtArg>{MakeFmtArg(args)...});
}

}  // namespace tutil
