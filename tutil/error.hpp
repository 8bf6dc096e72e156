// Errors are values: a message, a code that tells the kind of failure, and an optional cause,
// returned beside results.
//
// Kinds of failure. An operating-system failure carries its errno value in the generic category
// (compare with std::errc). Every other kind belongs to the enum class of the module that reports
// it, declared with two functions beside it (found by argument-dependent lookup):
//
//   namespace capture {
//   enum class SourceError { None, General, ... };  // 0: no failure
//   const char* ErrorDomain(SourceError);           // the name of the module's category: "capture"
//   std::string_view ErrorKindText(SourceError k);  // the text of each kind: "General"
//   }
//
// Such a kind reaches an error as a std::error_code of that module's category (KindCategory):
// tutil::Error("text", Kind::x), err.Is(Kind::x), tutil::MakeErrorCode(Kind::x), and a log line's
// %s or %v of a kind prints its text.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tutil {

template <typename Kind>
concept ErrorKind = std::is_enum_v<Kind> && requires(Kind k) {
  { ErrorDomain(k) } -> std::same_as<const char*>;
  { ErrorKindText(k) } -> std::convertible_to<std::string_view>;
};

// The category of a module's enum class of kinds; its texts come from the module's ErrorDomain
// and ErrorKindText.
template <ErrorKind Kind>
class KindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return ErrorDomain(Kind{}); }
  std::string message(int value) const override { return std::string(ErrorKindText(static_cast<Kind>(value))); }
};

template <ErrorKind Kind>
const std::error_category& CategoryOf() {
  static const KindCategory<Kind> category;
  return category;
}

template <ErrorKind Kind>
std::error_code MakeErrorCode(Kind k) {
  return {static_cast<int>(k), CategoryOf<Kind>()};
}

// Kinds of failure with no errno value that modules share: waits and shared resources.
enum class Errc {
  timed_out = 1,  // an awaited event did not come in time (a video frame)
  busy,           // a shared resource is held by another user (the camera lease)
};

const char* ErrorDomain(Errc);
std::string_view ErrorKindText(Errc e);

struct Error {
  std::string message;
  // The kind of failure: an errno value (std::generic_category(), compare with std::errc), a
  // module's kind (see above), or none (value 0) where no caller needs to tell it from others.
  // Callers compare codes, never texts; the message is for people and logs.
  std::error_code code;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::error_code ec) : message(std::move(msg)), code(ec) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}
  Error(std::string msg, std::error_code ec, Error inner)
      : message(std::move(msg)), code(ec), cause(std::make_shared<const Error>(std::move(inner))) {}
  template <ErrorKind Kind>
  Error(std::string msg, Kind k) : Error(std::move(msg), MakeErrorCode(k)) {}
  template <ErrorKind Kind>
  Error(std::string msg, Kind k, Error inner) : Error(std::move(msg), MakeErrorCode(k), std::move(inner)) {}

  // Whether this error (not its causes) has the code or kind.
  template <typename Code>
  bool Has(Code c) const {
    if constexpr (ErrorKind<Code>) {
      return code && code == MakeErrorCode(c);
    } else {
      return code && code == c;
    }
  }
  // Whether this error or one of its causes has the code: Is(std::errc::no_space_on_device),
  // Is(tutil::Errc::busy).
  template <typename Code>
  bool Is(Code c) const {
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (e->Has(c)) return true;
    return false;
  }

  // The text of the error: "message: cause" down the chain (empty parts are skipped).
  std::string What() const {
    std::string out = message;
    for (const Error* c = cause.get(); c != nullptr; c = c->cause.get()) {
      if (c->message.empty()) continue;
      if (!out.empty()) out += ": ";
      out += c->message;
    }
    return out;
  }
};

// std::unexpected shorthand: `return tutil::Fail("text");`
inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> Fail(std::string msg, std::error_code ec) {
  return std::unexpected<Error>(Error(std::move(msg), ec));
}
template <ErrorKind Kind>
std::unexpected<Error> Fail(std::string msg, Kind k) {
  return std::unexpected<Error>(Error(std::move(msg), k));
}
inline std::unexpected<Error> Fail(std::string msg, Error cause) {
  return std::unexpected<Error>(Error(std::move(msg), std::move(cause)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

}  // namespace tutil
