// Whether the service answered the driver's last exchange, when that was, and when a ping last
// reached it: written by whichever task made the exchange, read by all, under one lock so that
// the values always belong together.
#pragma once

#include <mutex>
#include <optional>

#include "tutil/thread_annotations.hpp"
#include "tutil/time.hpp"

namespace zddriver {

class ServiceConnection {
 public:
  // The outcome of one exchange with the service.
  struct Outcome {
    bool reached = false;     // the service answered
    bool recordPing = false;  // a reached service also counts as the last ping
  };

  ServiceConnection() = default;
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // Records an exchange at now: reached and tested-at and, when reached with recordPing, the last
  // ping (wall clock and monotonic).
  void Record(Outcome outcome) ZS_EXCLUDES(mu_);
  // The last ping as the station file kept it (at load; this run has not pinged yet).
  void RestoreLastPingAt(std::optional<tutil::Time> at) ZS_EXCLUDES(mu_);

  bool Reached() const ZS_EXCLUDES(mu_);
  tutil::MonoTime TestedAt() const ZS_EXCLUDES(mu_);
  // Reached(), when the last exchange lies less than maxAge back; none otherwise.
  std::optional<bool> ReachedWithin(tutil::Duration maxAge) const ZS_EXCLUDES(mu_);
  std::optional<tutil::Time> LastPingAt() const ZS_EXCLUDES(mu_);
  tutil::MonoTime LastPingMono() const ZS_EXCLUDES(mu_);  // unset until a ping of this run reached it

 private:
  mutable std::mutex mu_;
  bool reached_ ZS_GUARDED_BY(mu_) = false;
  tutil::MonoTime testedAt_ ZS_GUARDED_BY(mu_){};
  std::optional<tutil::Time> lastPingAt_ ZS_GUARDED_BY(mu_);  // kept in the station file
  tutil::MonoTime lastPingMono_ ZS_GUARDED_BY(mu_){};         // the same ping of this run, monotonic
};

}  // namespace zddriver
