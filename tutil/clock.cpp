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
      return std::prev(listeners_.end());
    }
  }
  fn();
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

MonoTime SystemClock::MonoNow() {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

bool SystemClock::Wait(Duration d, const StopSignal* stop) {
  if (stop != nullptr && stop->Fired()) return false;
  if (d <= Duration::zero()) return true;
  std::mutex mu;
  std::condition_variable cv;
  StopWatch watch(stop, mu, cv);
  std::unique_lock lk(mu);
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

MonoTime FakeClock::MonoNow() {
  std::lock_guard lk(mu_);
  return mono_;
}

void FakeClock::moveLocked(Duration d) {
  now_ = Add(now_, d);
  mono_ = Add(mono_, d);
  cv_.notify_all();
}

bool FakeClock::Wait(Duration d, const StopSignal* stop) {
  if (stop != nullptr && stop->Fired()) return false;
  if (d < Duration::zero()) d = Duration::zero();
  std::unique_lock lk(mu_);
  waits_++;
  if (auto_) {
    moveLocked(d);
    waited_ += d;
    return true;
  }
  lk.unlock();
  StopWatch watch(stop, mu_, cv_);
  lk.lock();
  MonoTime start = mono_;
  MonoTime deadline = Add(mono_, d);
  auto mine = waits_in_progress_.emplace(deadline, stop);
  cv_.notify_all();
  while (mono_ < deadline && !(stop != nullptr && stop->Fired())) cv_.wait(lk);
  waits_in_progress_.erase(mine);
  waited_ += Sub(mono_ < deadline ? mono_ : deadline, start);
  cv_.notify_all();
  bool full = mono_ >= deadline;
  lk.unlock();  // before the stop watch unsubscribes: its listener takes mu_
  return full;
}

bool FakeClock::WaitForTask(Duration d, const StopSignal* done) {
  bool autoAdvance;
  {
    std::lock_guard lk(mu_);
    autoAdvance = auto_;
  }
  if (!autoAdvance) return Wait(d, done);
  if (done != nullptr && done->Fired()) return false;
  if (d < Duration::zero()) d = Duration::zero();
  StopWatch watch(done, mu_, cv_);
  std::unique_lock lk(mu_);
  waits_++;
  const MonoTime start = mono_;
  const MonoTime deadline = Add(mono_, d);
  auto fired = [&] { return done != nullptr && done->Fired(); };
  cv_.wait_for(lk, kTaskGrace, [&] { return fired() || mono_ >= deadline; });
  // The deadline passed first when virtual time reached it, even if the task was done just after.
  const bool full = mono_ >= deadline || !fired();
  if (full && mono_ < deadline) moveLocked(Sub(deadline, mono_));
  waited_ += Sub(mono_ < deadline ? mono_ : deadline, start);
  lk.unlock();  // before the stop watch unsubscribes: its listener takes mu_
  return full;
}

void FakeClock::Set(Time t) {
  std::lock_guard lk(mu_);
  if (t > now_) mono_ = Add(mono_, Sub(t, now_));
  now_ = t;
  cv_.notify_all();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  moveLocked(d);
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lk(mu_);
  now_ = Add(now_, d);
}

int FakeClock::Waiters() const {
  std::lock_guard lk(mu_);
  return blockedLocked();
}

bool FakeClock::AwaitWaiters(int n, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, realTimeout, [&] { return blockedLocked() >= n; });
}

int FakeClock::blockedLocked() const {
  int n = 0;
  for (const auto& [deadline, stop] : waits_in_progress_)
    if (deadline > mono_ && !(stop != nullptr && stop->Fired())) n++;
  return n;
}

bool FakeClock::AwaitDueWaits(std::chrono::milliseconds realTimeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, realTimeout, [&] { return blockedLocked() == static_cast<int>(waits_in_progress_.size()); });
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
