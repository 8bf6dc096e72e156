/*
 * Sorts errno values into the error kinds that decide whether a connection error is recoverable,
 * and splits target addresses into host and port.
 */
#include "proxy/tcp_conn.hpp"

#include <cerrno>
#include <cstring>

namespace proxy {

ConnError ConnError::FromErrno(int err) {
  ConnError e;
  e.message = std::strerror(err);
  if (err == ETIMEDOUT || err == EWOULDBLOCK || err == EAGAIN) {
    e.kind = err == ETIMEDOUT ? Kind::Timeout : Kind::Temporary;
  } else if (err == EINTR || err == ENOBUFS || err == ENOMEM) {
    e.kind = Kind::Temporary;
  } else {
    e.kind = Kind::Other;
  }
  return e;
}

bool isRecoverableConnError(const ConnError& err) {
  return err.kind == ConnError::Kind::Timeout || err.kind == ConnError::Kind::Temporary;
}

bool splitHostPort(const std::string& target, std::string& host, std::string& port) {
  // The last colon separates, so "[::1]:80" gives "[::1]" and "80" before the brackets go. An
  // empty host returns false with both outputs already overwritten.
  size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 >= target.size()) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

}  // namespace proxy
