// Whether the driver is meant to run, its stop signal, whether the query loop is active, when its
// last cycle began and whether an exchange of it is in progress. Start and Stop change the first
// two, the query loop the others; every task reads them. Each value is atomic on its own (the stop signal sits in a
// Synced).
#pragma once

#include <atomic>

#include "tutil/clock.hpp"
#include "tutil/synced.hpp"
#include "tutil/time.hpp"

namespace zddriver {

class RunState {
 public:
  // Not meant to run, with a fired stop signal (a wait before the first start ends at once).
  RunState() {
    auto fired = tutil::NewStopSignal();
    fired->Fire();
    stop_.store(fired);
  }
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  bool ShouldRun() const { return shouldRun_.load(); }
  // Marks the driver as meant to run, with a fresh stop signal; false (nothing changed) when it
  // already was.
  bool Begin() {
    if (shouldRun_.exchange(true)) return false;
    stop_.store(tutil::NewStopSignal());
    return true;
  }
  // Ends the run and fires its stop signal; false when it was not meant to run (of two callers at
  // the same moment, one wins).
  bool End() {
    if (!shouldRun_.exchange(false)) return false;
    StopSignal()->Fire();
    return true;
  }
  // The current run's stop signal: fired once by End, a fresh one per Begin.
  tutil::StopSignalPtr StopSignal() const { return stop_.load(); }

  // The query loop is active (from the start that launches it until it returns).
  bool QueryLoopActive() const { return queryLoopActive_.load(); }
  void SetQueryLoopActive(bool active) { queryLoopActive_.store(active); }
  // The start of the last query cycle (unset before the first).
  tutil::MonoTime HeartbeatAt() const { return heartbeatAt_.load(); }
  void Beat(tutil::MonoTime at) { heartbeatAt_.store(at); }
  // A provisioning query or ping exchange is in progress (kept for diagnosis; no logic reads it).
  bool ExchangeInProgress() const { return exchangeInProgress_.load(); }
  void SetExchangeInProgress(bool inProgress) { exchangeInProgress_.store(inProgress); }

 private:
  std::atomic<bool> shouldRun_{false};
  tutil::Synced<tutil::StopSignalPtr> stop_;
  std::atomic<bool> queryLoopActive_{false};
  std::atomic<tutil::MonoTime> heartbeatAt_{tutil::MonoTime{}};
  std::atomic<bool> exchangeInProgress_{false};
};

}  // namespace zddriver
