// The reboot and application restart requests that the query task takes over from the service's
// answer and the supervision loop (main thread) answers. Owned by the driver; a zero time means
// no request.
#pragma once

#include <atomic>

#include "tutil/time.hpp"

namespace zddriver {

class RequestMailbox {
 public:
  void RequestReboot(tutil::Time at) { rebootRequestedAt_.store(at); }
  void RequestAppRestart(tutil::Time at) { appRestartRequestedAt_.store(at); }
  tutil::Time RebootRequestedAt() const { return rebootRequestedAt_.load(); }
  tutil::Time AppRestartRequestedAt() const { return appRestartRequestedAt_.load(); }
  // The supervision loop answered the reboot request.
  void ClearReboot() { rebootRequestedAt_.store(tutil::Time{}); }

 private:
  std::atomic<tutil::Time> rebootRequestedAt_{tutil::Time{}};
  std::atomic<tutil::Time> appRestartRequestedAt_{tutil::Time{}};
};

}  // namespace zddriver
