#include "capture/capture_state.hpp"

#include "capture/channel.hpp"
#include "tutil/log.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace capture {

namespace {

bool HasCamera(const CaptureChannel* channel) {
  return channel != nullptr && channel->camera.load() != nullptr;
}

std::string ChannelName(const CaptureChannel* channel) {
  auto cam = channel->camera.load();
  if (cam && cam->Channel) return *cam->Channel;
  return "unknown";
}

}  // namespace

CaptureState& GetCaptureState() {
  static CaptureState state;
  return state;
}

int CameraLeaseCount() {
  auto& s = GetCaptureState();
  std::lock_guard lk(s.cameraLeaseLock);
  return s.cameraLeaseCount;
}

bool leaseCamera(const CaptureChannel* channel) {
  if (!HasCamera(channel)) {
    tutil::Log("LeaseCamera, Invalid sink");
    return false;
  }
  std::string name = ChannelName(channel);
  auto& s = GetCaptureState();
  std::lock_guard lk(s.cameraLeaseLock);
  if (s.cameraLeaseCount > 1) {
    tutil::Logf("LeaseCamera, Invalid camera lease state! Ch: %s, L: %d", name, s.cameraLeaseCount);
  }
  if (s.cameraLeaseCount == 0) {
    s.cameraLeaseCount = 1;
    return true;
  }
  return false;
}

void returnCamera(const CaptureChannel* channel) {
  if (!HasCamera(channel)) {
    tutil::Log("ReturnCamera, Invalid sink");
    return;
  }
  std::string name = ChannelName(channel);
  auto& s = GetCaptureState();
  std::lock_guard lk(s.cameraLeaseLock);
  if (s.cameraLeaseCount != 1) {
    tutil::Logf("ReturnCamera, Invalid camera lease state! Ch: %s, L: %d", name, s.cameraLeaseCount);
  }
  if (s.cameraLeaseCount > 0) s.cameraLeaseCount--;
}

void ResetCaptureStateForTest() {
  auto& s = GetCaptureState();
  {
    std::lock_guard lk(s.cameraLeaseLock);
    s.cameraLeaseCount = 0;
  }
  s.captureFailureCount = 0;
  s.cameraResetCount = 0;
  s.captureFailingSince = tutil::Time{};
  s.lastCaptureErrorIgnorable = false;
}

}  // namespace capture
