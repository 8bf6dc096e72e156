// Errors are values: a message, a code that tells the kind of failure, and an optional cause,
// returned beside results.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tutil {

// Kinds of failure that have no errno value but that a caller must tell apart. Their codes belong
// to ErrorCategory(); operating-system failures carry their errno value in the generic category.
enum class Errc {
  timed_out = 1,   // an awaited event did not come in time (a video frame)
  busy,            // a shared resource is held by another user (the camera lease)
  untrusted_peer,  // the peer's certificate does not lead to a trusted authority
  not_http,        // the peer answered with something that is not HTTP
};

const std::error_category& ErrorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

}  // namespace tutil

template <>
struct std::is_error_code_enum<tutil::Errc> : std::true_type {};

namespace tutil {

struct Error {
  std::string message;
  // The kind of failure: an errno value (std::generic_category(), compare with std::errc), an
  // Errc, or none (value 0) where no caller needs to tell it from others. Callers compare codes,
  // never texts; the message is for people and logs.
  std::error_code code;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::error_code ec) : message(std::move(msg)), code(ec) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}

  // Whether this error or one of its causes has the code: Is(std::errc::no_space_on_device),
  // Is(tutil::Errc::busy).
  template <typename Code>
  bool Is(Code c) const {
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (e->code && e->code == c) return true;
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
inline std::unexpected<Error> Fail(std::string msg, Error cause) {
  return std::unexpected<Error>(Error(std::move(msg), std::move(cause)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

}  // namespace tutil
