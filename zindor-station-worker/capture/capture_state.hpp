// Process-wide capture state shared by all channels: the camera lease (at most one capture of
// any channel at a time, never waiting) and the failure counters that drive camera resets and
// the reboot-on-failure rule of the supervision loop.
#pragma once

#include <atomic>
#include <mutex>

#include "tutil/time.hpp"

namespace capture {

struct CaptureChannel;  // capture/channel.hpp

// A reset is considered only when captureFailureCount exceeds this.
inline constexpr int cameraResetThreshold = 3;
// Resets allowed between two successful captures.
inline constexpr int kMaxCameraResets = 3;

struct CaptureState {
  std::mutex cameraLeaseLock;
  int cameraLeaseCount = 0;  // guarded by cameraLeaseLock; 0 free, 1 leased

  // Written by getImageWithReset while it holds the lease; read by others without a lock.
  std::atomic<int> captureFailureCount{0};
  std::atomic<int> cameraResetCount{0};
  std::atomic<tutil::MonoTime> captureFailingSince{tutil::MonoTime{}};  // monotonic: an age
  std::atomic<bool> lastCaptureErrorIgnorable{false};
};

// The state every function here uses: the process's one, unless a CaptureStateScope is alive.
CaptureState& GetCaptureState();

// For its lifetime, the lease and the counters are a fresh set owned by the scope; the destructor
// restores the set in use before (scopes nest). The program never installs one: tests do, so
// that no lease or count passes from one test to the next.
class CaptureStateScope {
 public:
  CaptureStateScope();
  ~CaptureStateScope();
  CaptureStateScope(const CaptureStateScope&) = delete;
  CaptureStateScope& operator=(const CaptureStateScope&) = delete;

 private:
  CaptureState state_;
  CaptureState* previous_;
};

// The current lease count (read under the lease lock).
int CameraLeaseCount();

// Tries to take the lease; never waits. False for a channel without camera configuration.
bool leaseCamera(const CaptureChannel* channel);
// Gives the lease back.
void returnCamera(const CaptureChannel* channel);

// Holds the lease for a scope (when taken) and gives it back on every way out.
class CameraLease {
 public:
  explicit CameraLease(const CaptureChannel* channel) : channel_(channel), held_(leaseCamera(channel)) {}
  ~CameraLease() {
    if (held_) returnCamera(channel_);
  }
  CameraLease(const CameraLease&) = delete;
  CameraLease& operator=(const CameraLease&) = delete;
  bool Held() const { return held_; }

 private:
  const CaptureChannel* channel_;
  bool held_;
};

}  // namespace capture
