/*
 * Gives the Errc values an error category, through which a std::error_code can carry them and
 * yield their text.
 */
#include "tutil/error.hpp"

namespace tutil {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tutil"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::timed_out:
        return "timed out";
      case Errc::busy:
        return "busy";
      case Errc::untrusted_peer:
        return "untrusted peer";
      case Errc::not_http:
        return "not an HTTP answer";
    }
    return "unknown error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  // Categories compare by address, so equal codes need this one object; a local static is
  // initialised once even with several threads.
  static const Category category;
  return category;
}

}  // namespace tutil
