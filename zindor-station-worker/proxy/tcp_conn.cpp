#include "proxy/tcp_conn.hpp"

namespace proxy {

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
