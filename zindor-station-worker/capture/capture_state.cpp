#include "capture/capture_state.hpp"

#include "capture/channel.hpp"
#include "tutil/log.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace capture {

namespace {

bool HasCamera(const CaptureChannel* channel) {
  return channel != nullptr && channel->camera.load() != nullptr;
}

// Call only after HasCamera has passed, as channel is not checked here. The record is loaded
// again, so one cleared in between gives "unknown".
std::string ChannelName(const CaptureChannel* channel) {
  auto cam = channel->camera.load();
  if (cam && cam->Channel) return *cam->Channel;
  return "unknown";
}

// The installed state; null uses the process's one.
std::atomic<CaptureState*> gInstalled{nullptr};

}  // namespace

CaptureState& GetCaptureState() {
  static CaptureState process;
  CaptureState* installed = gInstalled.load();
  return installed != nullptr ? *installed : process;
}

// state_ is declared before previous_, so it is fully constructed when the exchange publishes its
// address.
CaptureStateScope::CaptureStateScope() : previous_(gInstalled.exchange(&state_)) {}

CaptureStateScope::~CaptureStateScope() { gInstalled.store(previous_); }

int CameraLeaseCount() {
  auto& s = GetCaptureState();
  std::lock_guard lk(s.cameraLeaseLock);
  return s.cameraLeaseCount;
}

bool leaseCamera(const CaptureChannel* channel) {
  if (!HasCamera(channel)) {
    tutil::LogError("LeaseCamera, Invalid sink");
    return false;
  }
  std::string name = ChannelName(channel);
  auto& s = GetCaptureState();
  std::lock_guard lk(s.cameraLeaseLock);
  if (s.cameraLeaseCount > 1) {
    tutil::LogErrorf("LeaseCamera, Invalid camera lease state! Ch: %s, L: %d", name, s.cameraLeaseCount);
  }
  if (s.cameraLeaseCount == 0) {
    s.cameraLeaseCount = 1;
    return true;
  }
  return false;
}

void returnCamera(const CaptureChannel* channel) {
  if (!HasCamera(channel)) {
    tutil::LogError("ReturnCamera, Invalid sink");
    return;
  }
  std::string name = ChannelName(channel);
  auto& s = GetCaptureState();
  std::lock_guard lk(s.cameraLeaseLock);
  if (s.cameraLeaseCount != 1) {
    tutil::LogErrorf("ReturnCamera, Invalid camera lease state! Ch: %s, L: %d", name, s.cameraLeaseCount);
  }
  if (s.cameraLeaseCount > 0) s.cameraLeaseCount--;
}

}  // namespace capture
