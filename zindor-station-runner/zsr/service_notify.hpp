// Telling the service manager how the runner is doing, in the datagram protocol of sd_notify(3):
// one datagram of "KEY=VALUE" lines to the AF_UNIX socket that NOTIFY_SOCKET names. Under
// systemd (Type=notify, WatchdogSec=) the runner sends READY=1 once its worker runs and
// WATCHDOG=1 from the loop that waits for the worker; a runner that stops sending is killed and
// started again. Without NOTIFY_SOCKET nothing is sent.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "tutil/error.hpp"
#include "tutil/time.hpp"

namespace zsr {

struct ServiceNotifier {
  // The socket: a file path ("/run/systemd/notify") or, starting with "@", a name in the
  // abstract namespace. Empty: no service manager listens.
  std::string socket;
  // How often WATCHDOG=1 is due: half of WATCHDOG_USEC, as sd_watchdog_enabled(3) advises. Zero:
  // no watchdog.
  tutil::Duration watchdogInterval{0};
};

// The notifier the environment describes (NOTIFY_SOCKET, WATCHDOG_USEC, and WATCHDOG_PID, which
// must be `self` when set). The three variables are removed from the environment, so that no
// child (the worker, the upgrade's second stage) speaks to the service manager in the runner's
// name.
ServiceNotifier TakeServiceNotifier(pid_t self);

// Sends one datagram with the state text ("READY=1"). Without a socket nothing is sent and
// nothing fails.
std::optional<tutil::Error> Notify(const ServiceNotifier& n, std::string_view state);

}  // namespace zsr
