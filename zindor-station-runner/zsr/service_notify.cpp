#include "zsr/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tutil/syserr.hpp"

namespace zsr {

namespace {

std::string TakeEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string out = v != nullptr ? v : "";
  ::unsetenv(name);
  return out;
}

// A whole decimal number, or none.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

ServiceNotifier TakeServiceNotifier(pid_t self) {
  ServiceNotifier n;
  std::string socket = TakeEnv("NOTIFY_SOCKET");
  const std::string usec = TakeEnv("WATCHDOG_USEC");
  const std::string pid = TakeEnv("WATCHDOG_PID");
  // Only the two address forms of an AF_UNIX socket; a name that does not fit is no address.
  if ((socket.starts_with("/") || socket.starts_with("@")) && socket.size() < sizeof(sockaddr_un::sun_path))
    n.socket = socket;
  auto micros = ParseNumber<uint64_t>(usec);
  auto forPid = ParseNumber<int64_t>(pid);
  const bool forUs = pid.empty() || (forPid && *forPid == static_cast<int64_t>(self));
  // Beyond a year is no watchdog a service manager sets; it also keeps the sum below in range.
  constexpr uint64_t kMaxMicros = 366ULL * 24 * 3600 * 1000000;
  if (micros && *micros > 0 && *micros <= kMaxMicros && forUs)
    n.watchdogInterval = std::chrono::microseconds(static_cast<int64_t>(*micros / 2));
  return n;
}

std::optional<tutil::Error> Notify(const ServiceNotifier& n, std::string_view state) {
  if (n.socket.empty()) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, n.socket.data(), n.socket.size());
  if (n.socket[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace: no trailing NUL
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n.socket.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tutil::SysError("socket", n.socket, errno);
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  int err = errno;
  ::close(fd);
  if (sent < 0) return tutil::SysError("sendto", n.socket, err);
  return std::nullopt;
}

}  // namespace zsr
