// The one clock of the system: UTC wall-clock now, a monotonic now, and waits that a stop signal
// ends early. Frame times and schedules read the wall clock; intervals, deadlines, watchdogs and
// uptime read the monotonic clock, so a step of the wall clock neither stops capture nor trips a
// watchdog. Production uses the system clock; tests install a FakeClock whose waits advance
// virtual time.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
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
  // The wall clock (UTC).
  virtual Time Now() = 0;
  // The monotonic clock.
  virtual MonoTime MonoNow() = 0;
  // Waits for d (measured on the monotonic clock) or until stop fires (stop may be null). True
  // when the whole time passed, false when the stop signal ended the wait (also when it had fired
  // before the call).
  virtual bool Wait(Duration d, const StopSignal* stop) = 0;
  // As Wait, where done is fired by another task when its work is over (the wait for that work,
  // bounded by d). The system clock waits exactly as Wait; the fake clock's auto-advance mode
  // lets the other task's work take no virtual time (see FakeClock).
  virtual bool WaitForTask(Duration d, const StopSignal* done) { return Wait(d, done); }
};

class SystemClock final : public Clock {
 public:
  Time Now() override;
  MonoTime MonoNow() override;
  bool Wait(Duration d, const StopSignal* stop) override;
};

// Virtual time for tests: a wall clock and a monotonic clock. In auto-advance mode (the default)
// every wait moves both forward by its duration and returns at once. In manual mode waits block
// until Advance() moves virtual time past their deadline (or their stop signal fires); this lets a
// test drive several threads step by step.
//
// WaitForTask in auto-advance mode: virtual time stands still while the other task works (in real
// time, up to kTaskGrace), so work that takes no virtual time ends the wait first, as a quick task
// would on a real clock; virtual time that the task itself waits moves on for both. Only when the
// task has neither finished nor moved virtual time past the deadline within kTaskGrace does the
// wait take its whole duration. In manual mode it is an ordinary wait.
class FakeClock final : public Clock {
 public:
  static constexpr std::chrono::milliseconds kTaskGrace{10000};

  explicit FakeClock(Time start, bool autoAdvance = true) : now_(start), auto_(autoAdvance) {}
  Time Now() override;
  MonoTime MonoNow() override;
  bool Wait(Duration d, const StopSignal* stop) override;
  bool WaitForTask(Duration d, const StopSignal* done) override;

  // Time passes until t: the wall clock reads t, and the monotonic clock moves on by as much when
  // t is later than the wall clock was (a t in the past only sets the wall clock back).
  void Set(Time t);
  // Time passes: both clocks move on by d (d >= 0).
  void Advance(Duration d);
  // The wall clock steps by d (either way) and the monotonic clock stands still: what NTP does to
  // a board that started at a wrong time. Waits are not affected.
  void StepWall(Duration d);
  // Number of threads blocked in Wait (manual mode) that only virtual time can wake: a wait
  // whose deadline has come or whose stop signal fired no longer counts, even before its thread
  // has run. Lets a test wait until its threads park.
  int Waiters() const;
  // Blocks (in real time, up to realTimeout) until at least n threads wait. True on success.
  bool AwaitWaiters(int n, std::chrono::milliseconds realTimeout = std::chrono::milliseconds(5000)) const;
  // Blocks (in real time, up to realTimeout) until every wait that can end (deadline reached,
  // stop fired) has returned (manual mode; after an Advance). True on success.
  bool AwaitDueWaits(std::chrono::milliseconds realTimeout = std::chrono::milliseconds(5000)) const;
  // Total virtual time spent in waits (both modes), and the number of waits.
  Duration TotalWaited() const;
  int WaitCount() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  // Any fixed reading will do; it is not zero (which means unset).
  MonoTime mono_{std::chrono::hours(1000)};
  bool auto_;
  // The waits in progress (manual mode): deadline and stop signal of each.
  std::multimap<MonoTime, const StopSignal*> waits_in_progress_;
  // Waits that stay blocked until time moves: deadline not reached, stop not fired. mu_ held.
  int blockedLocked() const;
  Duration waited_{0};
  int waits_ = 0;

  void moveLocked(Duration d);  // both clocks on by d, waking the waits; mu_ held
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
inline MonoTime MonoNow() { return GetClock().MonoNow(); }
inline Duration Since(Time t) { return Sub(Now(), t); }
inline Duration Since(MonoTime t) { return Sub(MonoNow(), t); }
// The wall-clock time at which a monotonic reading was taken, as the wall clock reads now (for what
// is shown to people: a wall-clock step since then moves it too). Unset stays unset.
inline Time WallTimeOf(MonoTime t) { return IsZero(t) ? Time{} : Add(Now(), -Since(t)); }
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
