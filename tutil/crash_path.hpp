// The crash path: once a fault is being handled (a fatal signal, an exception nobody caught), the
// code that logs it and tries a forced update must not wait for a lock that the faulting frame
// may hold (a frame that died or threw without unwinding keeps its locks). From EnterCrashPath()
// on, the locks that path takes are only tried for a moment (kCrashLockWait); whoever fails to
// get one goes on without it, or leaves that step out.
#pragma once

#include <chrono>
#include <mutex>

namespace tutil {

inline constexpr std::chrono::milliseconds kCrashLockWait{200};

// Marks the process as handling a fault. Async-signal-safe; never undone.
void EnterCrashPath();
// Whether the process handles a fault.
bool OnCrashPath();

// Takes lk's mutex: blocking as usual, or on the crash path for at most kCrashLockWait. Whether
// lk holds it.
template <typename TimedMutex>
bool LockUnlessCrashing(std::unique_lock<TimedMutex>& lk) {
  if (!OnCrashPath()) {
    lk.lock();
    return true;
  }
  return lk.try_lock_for(kCrashLockWait);
}

}  // namespace tutil
