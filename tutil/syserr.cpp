#include "tutil/syserr.hpp"

#include <cctype>
#include <cstring>

namespace tutil {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (possibly a static string, not buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text != nullptr ? text : "unknown error";
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1])))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

Error SysError(const std::string& op, const std::string& subject, int err) {
  std::string msg = op;
  if (!subject.empty()) msg += " " + subject;
  msg += ": " + ErrnoText(err);
  return Error(msg, std::error_code(err, std::generic_category()));
}

}  // namespace tutil
