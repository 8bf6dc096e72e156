#include "tutil/error.hpp"

namespace tutil {

const char* ErrorDomain(Errc) { return "tutil"; }

std::string_view ErrorKindText(Errc e) {
  switch (e) {
    case Errc::timed_out: return "timed out";
    case Errc::busy: return "busy";
  }
  return "unknown kind";
}

}  // namespace tutil
