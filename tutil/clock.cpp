#include "tutil/clock.hpp"

#include "tutil/wall_clock_reading.hpp"

#include <atomic>
#include <thread>

namespace tutil {

void StopSignal::Fire() {
  std::list<Listener> toCall;
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    calling_ = true;
    // The listeners are taken out under the lock but called without it, because they lock the
    // mutex of the wait they wake.
    toCall.swap(listeners_);
  }
  for (auto& fn : toCall) fn();
  std::lock_guard lk(mu_);
  calling_ = false;
  calling_cv_.notify_all();
}

bool StopSignal::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

StopSignal::Handle StopSignal::Subscribe(Listener fn) {
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      listeners_.push_back(std::move(fn));
      // List iterators stay valid while other listeners come and go, so the handle can be used for
      // a later erase.
      return std::prev(listeners_.end());
    }
  }
  fn();
  // This handle refers to no listener; Unsubscribe does not touch it, because fired_ is already
  // set.
  return listeners_.end();
}

void StopSignal::Unsubscribe(Handle h) {
  std::unique_lock lk(mu_);
  if (fired_) {
    // Fire took the listeners; wait until it has finished calling them, so that nothing a
    // listener touches is destroyed under it.
    calling_cv_.wait(lk, [&] { return !calling_; });
    return;
  }
  listeners_.erase(h);
}

namespace {

// Subscribes a wake-up of cv (under mu) to the stop signal for the lifetime of the object.
class StopWatch {
 public:
  StopWatch(const StopSignal* stop, std::mutex& mu, std::condition_variable& cv) : stop_(const_cast<StopSignal*>(stop)) {
    if (stop_ == nullptr) return;
    handle_ = stop_->Subscribe([&mu, &cv] {
      // Taking the waiter's mutex prevents a lost wake-up between its check of Fired and its
      // sleep. The watch must therefore be created and destroyed without that mutex held.
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    subscribed_ = true;
  }
  ~StopWatch() {
    if (subscribed_) stop_->Unsubscribe(handle_);
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  StopSignal* stop_;
  StopSignal::Handle handle_{};
  bool subscribed_ = false;
};

}  // namespace

Time TimeFromClockReading(int64_t sec, int64_t nsec) {
  int64_t ns, total;
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nsec, &total))
    return Time(sec < 0 ? kMinDuration : kMaxDuration);
  return Time(Duration(total));
}

Time SystemClock::Now() {
  int64_t sec = 0, nsec = 0;
  if (ReadWallClock(sec, nsec)) return TimeFromClockReading(sec, nsec);
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

bool SystemClock::Wait(Duration d, const StopSignal* stop) {
  if (stop != nullptr && stop->Fired()) return false;
  if (d <= Duration::zero()) return true;
  std::mutex mu;
  std::condition_variable cv;
  StopWatch watch(stop, mu, cv);
  // Declared after the watch, so it is released first on return and a listener still running can
  // finish.
  std::unique_lock lk(mu);
  // The steady clock keeps the length of the wait independent of changes to the wall clock.
  auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    if (stop != nullptr && stop->Fired()) return false;
    if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      return !(stop != nullptr && stop->Fired());
    }
  }
}

Time FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

bool FakeClock::Wait(Duration d, const StopSignal* stop) {
  if (stop != nullptr && stop->Fired()) return false;
  if (d < Duration::zero()) d = Duration::zero();
  std::unique_lock lk(mu_);
  waits_++;
  if (auto_) {
    now_ = Add(now_, d);
    waited_ += d;
    return true;
  }
  // Subscribe calls the listener at once if the signal has fired meanwhile, and the listener locks
  // mu_.
  lk.unlock();
  StopWatch watch(stop, mu_, cv_);
  lk.lock();
  Time start = now_;
  Time deadline = Add(now_, d);
  waiters_++;
  cv_.notify_all();
  while (now_ < deadline && !(stop != nullptr && stop->Fired())) cv_.wait(lk);
  waiters_--;
  // Counts only up to the deadline: a 3-second wait ended by a 5-second advance adds 3 seconds.
  waited_ += Sub(now_ < deadline ? now_ : deadline, start);
  cv_.notify_all();
  bool full = now_ >= deadline;
  lk.unlock();  // before the stop watch unsubscribes: its listener takes mu_
  return full;
}

void FakeClock::Set(Time t) {
  std::lock_guard lk(mu_);
  now_ = t;
  cv_.notify_all();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ = Add(now_, d);
  cv_.notify_all();
}

int FakeClock::Waiters() const {
  std::lock_guard lk(mu_);
  return waiters_;
}

bool FakeClock::AwaitWaiters(int n, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, realTimeout, [&] { return waiters_ >= n; });
}

Duration FakeClock::TotalWaited() const {
  std::lock_guard lk(mu_);
  return waited_;
}

int FakeClock::WaitCount() const {
  std::lock_guard lk(mu_);
  return waits_;
}

namespace {
SystemClock gSystemClock;
std::atomic<Clock*> gClock{nullptr};
}  // namespace

Clock& GetClock() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c != nullptr ? *c : gSystemClock;
}

void SetClock(Clock* clock) { gClock.store(clock, std::memory_order_release); }

}  // namespace tutil
