// Errors are values: a message and an optional cause, returned beside results.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tutil {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}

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
inline std::unexpected<Error> Fail(std::string msg, Error cause) {
  return std::unexpected<Error>(Error(std::move(msg), std::move(cause)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

}  // namespace tutil
