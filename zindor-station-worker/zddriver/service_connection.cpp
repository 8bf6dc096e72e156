#include "zddriver/service_connection.hpp"

#include "tutil/clock.hpp"

namespace zddriver {

void ServiceConnection::Record(Outcome outcome) {
  const tutil::Time now = tutil::Now();
  const tutil::MonoTime mono = tutil::MonoNow();
  std::lock_guard lk(mu_);
  reached_ = outcome.reached;
  testedAt_ = mono;
  if (outcome.reached && outcome.recordPing) {
    lastPingAt_ = now;
    lastPingMono_ = mono;
  }
}

void ServiceConnection::RestoreLastPingAt(std::optional<tutil::Time> at) {
  std::lock_guard lk(mu_);
  lastPingAt_ = at;
}

bool ServiceConnection::Reached() const {
  std::lock_guard lk(mu_);
  return reached_;
}

tutil::MonoTime ServiceConnection::TestedAt() const {
  std::lock_guard lk(mu_);
  return testedAt_;
}

std::optional<bool> ServiceConnection::ReachedWithin(tutil::Duration maxAge) const {
  std::lock_guard lk(mu_);
  if (tutil::Sub(tutil::MonoNow(), testedAt_) < maxAge) return reached_;
  return std::nullopt;
}

std::optional<tutil::Time> ServiceConnection::LastPingAt() const {
  std::lock_guard lk(mu_);
  return lastPingAt_;
}

tutil::MonoTime ServiceConnection::LastPingMono() const {
  std::lock_guard lk(mu_);
  return lastPingMono_;
}

}  // namespace zddriver
