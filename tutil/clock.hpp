// The one clock of the system: UTC wall-clock now, and waits that a stop signal ends early.
// Production uses the system clock; tests install a FakeClock whose waits advance virtual time.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "tutil/time.hpp"

namespace tutil {

// Fired once, stays fired; wakes every wait that watches it.
class StopSignal {
 public:
  void Fire();
  bool Fired() const;

  // Called once when the signal fires (at once when it already has). Returns a handle for
  // Unsubscribe.
  using Listener = std::function<void()>;
  using Handle = std::list<Listener>::iterator;
  Handle Subscribe(Listener fn);
  void Unsubscribe(Handle h);

 private:
  mutable std::mutex mu_;
  std::condition_variable calling_cv_;
  bool fired_ = false;
  bool calling_ = false;  // Fire is running the listeners
  std::list<Listener> listeners_;
};

using StopSignalPtr = std::shared_ptr<StopSignal>;
inline StopSignalPtr NewStopSignal() { return std::make_shared<StopSignal>(); }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Waits for d or until stop fires (stop may be null). True when the whole time passed, false
  // when the stop signal ended the wait (also when it had fired before the call).
  virtual bool Wait(Duration d, const StopSignal* stop) = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() override;
  bool Wait(Duration d, const StopSignal* stop) override;
};

// Virtual time for tests. In auto-advance mode (the default) every wait moves virtual time
// forward by its duration and returns at once. In manual mode waits block until Advance() moves
// virtual time past their deadline (or their stop signal fires); this lets a test drive several
// threads step by step.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start, bool autoAdvance = true) : now_(start), auto_(autoAdvance) {}
  Time Now() override;
  bool Wait(Duration d, const StopSignal* stop) override;

  void Set(Time t);
  void Advance(Duration d);
  // Number of threads blocked in Wait (manual mode); lets a test wait until its threads park.
  int Waiters() const;
  // Blocks (in real time, up to realTimeout) until at least n threads wait. True on success.
  bool AwaitWaiters(int n, std::chrono::milliseconds realTimeout = std::chrono::milliseconds(5000)) const;
  // Total virtual time spent in waits (both modes), and the number of waits.
  Duration TotalWaited() const;
  int WaitCount() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  bool auto_;
  int waiters_ = 0;
  Duration waited_{0};
  int waits_ = 0;
};

// The time of a wall-clock reading (seconds and nanoseconds since the epoch), saturating at the
// latest Time (the year 2262) instead of wrapping.
Time TimeFromClockReading(int64_t sec, int64_t nsec);

// The process-wide clock (the system clock unless a test installed another one).
Clock& GetClock();
// Installs a clock for the whole process (tests); nullptr restores the system clock. The caller
// keeps the clock alive while installed.
void SetClock(Clock* clock);

// Shorthands over the process-wide clock.
inline Time Now() { return GetClock().Now(); }
inline Duration Since(Time t) { return Sub(Now(), t); }
inline bool WaitFor(Duration d, const StopSignal* stop = nullptr) { return GetClock().Wait(d, stop); }
inline bool WaitFor(Duration d, const StopSignalPtr& stop) { return GetClock().Wait(d, stop.get()); }

// RAII installation of a FakeClock in a test.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(Time start, bool autoAdvance = true) : clock_(start, autoAdvance) { SetClock(&clock_); }
  ~ScopedFakeClock() { SetClock(nullptr); }
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
};

}  // namespace tutil
