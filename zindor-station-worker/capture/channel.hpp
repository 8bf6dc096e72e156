// The camera channel as a capture sees it: the channel's camera record and the capture method it
// has learned, and what only the channel's owner knows (its stop signal, the interval that governs
// it now, the wait of the other channels, the data folder). The device driver's channel record
// derives from this; tests construct it (or a small subclass) directly.
//
// Threading: the fields are read and written as whole values (Synced<T>); the questions are asked
// by the capture running for the channel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_result.hpp"
#include "tutil/clock.hpp"
#include "tutil/synced.hpp"
#include "tutil/time.hpp"

namespace zindorapisv2 {
struct DeviceCameraConfig;
}

namespace capture {

using OptText = std::optional<std::string>;
using CameraConfigPtr = std::shared_ptr<const zindorapisv2::DeviceCameraConfig>;

// The wait of another running channel of the device, for a pan-tilt-zoom camera that wants to
// know whether it may move to its rest position. found is false (and the wait 0) when no other
// channel runs.
struct OtherChannelWait {
  tutil::Duration wait{0};
  bool found = false;
};

struct CaptureChannel;

// Steps of a capture that a test may replace on the channel it constructs; empty ones are the
// real steps.
struct CaptureHooks {
  // The source dispatch, after the lease and platform check.
  std::function<CaptureResult(const std::string& purpose, CaptureChannel& channel)> source;
  // The DSLR driver reset.
  std::function<bool()> resetCamera;
};

struct CaptureChannel {
  // The camera configuration record; replaced as a whole when the configuration changes.
  tutil::Synced<CameraConfigPtr> camera;
  // What the DSLR capture learned about the camera (written by the capture of this channel).
  tutil::Synced<OptText> captureMethodLearned;
  tutil::Synced<OptText> captureMethodLearnedState;
  // Replaced steps of this channel's captures (none: the real ones).
  tutil::Synced<CaptureHooks> hooks;
  // The modification time of the file that the FileSystem or FileRequest source last delivered
  // for this channel (zero: none yet). Each channel has its own: a channel never misses an image
  // because another channel delivered a file with the same time.
  std::atomic<tutil::Time> lastFileModTime{tutil::Time{}};

  CaptureChannel() = default;
  CaptureChannel(const CaptureChannel&) = delete;
  CaptureChannel& operator=(const CaptureChannel&) = delete;
  virtual ~CaptureChannel() = default;

  // The signal that ends a capture's waits early (null: nothing ends them early).
  virtual tutil::StopSignalPtr CaptureStop() const { return nullptr; }
  // The interval governing the channel now (0: none).
  virtual tutil::Duration CaptureInterval() { return tutil::Duration(0); }
  // The wait of another running channel of the same device.
  virtual OtherChannelWait NextOtherChannelFrame() const { return {}; }
  // The worker's data folder (the file-request source exchanges its files below it).
  virtual std::string DataDir() const { return {}; }
};

}  // namespace capture
