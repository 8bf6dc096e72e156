#include "capture/dispatcher.hpp"

#include <optional>

#include "appidentity/appidentity.hpp"
#include "capture/callbacks.hpp"
#include "capture/capture_state.hpp"
#include "capture/channel.hpp"
#include "capture/file_source.hpp"
#include "capture/gphoto2.hpp"
#include "capture/network_source.hpp"
#include "capture/webcam.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace capture {

namespace {

// Time between a successful driver reset and the retry; the channel's stop signal can cut it
// short.
constexpr auto kRetryPause = std::chrono::seconds(3);

std::string ChannelName(const CameraConfigPtr& cam) {
  return cam && cam->Channel ? *cam->Channel : std::string("unknown");
}

CaptureResult Busy() {
  return CaptureResult::Failure(SourceError::CameraBusy, tutil::Error(kCameraBusyText, tutil::Errc::busy));
}

// A channel record that cannot be captured at all: a configuration error, never a camera failure.
CaptureResult MissingConfiguration(const CameraConfigPtr& cam) {
  return CaptureResult::Failure(SourceError::Ignore,
                                tutil::Sprintf("Missing camera or source configuration, Ch: %s", ChannelName(cam)));
}

bool PlatformSupported(const std::string& p) { return p == "linux" || p == "windows"; }

DslrSettings DslrOf(const zindorapisv2::DeviceSourceConfig& sc) {
  return DslrSettings{sc.CaptureDeviceId, sc.FocusMode, sc.CaptureCommandValue, sc.CustomCommandValue};
}

CaptureResult Dispatch(const std::string& purpose, CaptureChannel& channel,
                       const zindorapisv2::DeviceCameraConfig& cam) {
  const zindorapisv2::DeviceSourceConfig& sc = *cam.SourceConfig;
  const std::string type = sc.SourceType.value_or("");
  const bool known = sc.SourceType.has_value();
  if (known && type == "Capture") {
    auto frame = getImage_Webcam_V4L2(cam);
    if (!frame) {
      tutil::LogErrorf("Capture error: %s", frame.error());
      return CaptureResult::Failure(SourceError::General, frame.error());
    }
    return CaptureResult::Success(std::move(*frame));
  }
  if (known && type == "Callback") return getImage_Callback(sc);
  if (known && type == "Network") {
    return getImage_Network(NetworkSnapshotRequest{sc.NetworkURI, sc.NetworkUsername, sc.NetworkPassword, sc.NetworkOptions});
  }
  if (known && type == "FileSystem") return getImage_FileSystem(sc.FileSystemPath, channel);
  if (known && type == "FileRequest") return getImage_FileRequest(channel, channel.DataDir());

  if (purpose == "Custom") return dslrCustomCommand(DslrOf(sc));
  if (purpose == "AutoFocus") return dslrAutoFocus(DslrOf(sc));
  return dslrCapture(channel, DslrOf(sc));
}

bool ResetCamera(const CaptureChannel& channel) {
  const std::function<bool()> reset = channel.hooks.load().resetCamera;
  return reset ? reset() : ResetGPhoto2();
}

}  // namespace

// Stricter than Dispatch: an absent or unrecognised SourceType is captured through the DSLR code
// but gives false here.
bool canResetCameraDevice(const CaptureChannel& channel) {
  auto cam = channel.camera.load();
  if (!cam) return false;
  if (!PlatformSupported(appidentity::GetAppPlatform())) return false;
  return cam->SourceConfig && cam->SourceConfig->SourceType && *cam->SourceConfig->SourceType == "DSLR";
}

CaptureResult Camera_GetImage_Handler(bool alreadyLeased, const std::string& purpose, CaptureChannel& channel) {
  auto cam = channel.camera.load();
  std::optional<CameraLease> lease;
  if (!alreadyLeased) {
    lease.emplace(&channel);
    if (!lease->Held()) {
      if (!cam) return MissingConfiguration(cam);  // refused by the lease as an invalid sink
      tutil::LogWarnf("Camera busy GI.. Ch: %s, L: %d", ChannelName(cam), CameraLeaseCount());
      return Busy();
    }
  }
  if (!cam || !cam->SourceConfig) return MissingConfiguration(cam);
  if (!PlatformSupported(appidentity::GetAppPlatform())) {
    return CaptureResult::Failure(SourceError::General, std::string("unsupported platform, contact us at ") +
                                                            kSupportContact + " to add support");
  }
  if (const auto source = channel.hooks.load().source) return source(purpose, channel);
  return Dispatch(purpose, channel, *cam);
}

CaptureResult getImageWithReset(bool alreadyLeased, CaptureChannel& channel) {
  std::optional<CameraLease> lease;
  if (!alreadyLeased) {
    lease.emplace(&channel);
    if (!lease->Held()) {
      auto cam = channel.camera.load();
      if (!cam) return MissingConfiguration(cam);  // refused by the lease as an invalid sink
      tutil::LogWarnf("Camera busy GIWR.. Ch: %s, L: %d", ChannelName(cam), CameraLeaseCount());
      return Busy();
    }
  }
  CaptureState& s = GetCaptureState();
  const tutil::StopSignalPtr stop = channel.CaptureStop();

  bool isRetry = false;
  while (true) {
    CaptureResult r = Camera_GetImage_Handler(true, "", channel);
    if (r.Ok()) {
      s.captureFailureCount = 0;
      s.cameraResetCount = 0;
      s.captureFailingSince = tutil::MonoTime{};
      return r;
    }
    if (!isRetry) s.captureFailureCount++;
    s.lastCaptureErrorIgnorable = r.sourceError == SourceError::UnableToFocus || r.sourceError == SourceError::Ignore;
    if (tutil::IsZero(s.captureFailingSince.load())) s.captureFailingSince = tutil::MonoNow();
    if (isRetry || s.lastCaptureErrorIgnorable || s.captureFailureCount <= cameraResetThreshold || !canResetCameraDevice(channel)) {
      return r;
    }
    if (s.cameraResetCount >= kMaxCameraResets) {
      tutil::LogErrorf("Exhausted camera reset attempts.. Ch: %s, L: %d", ChannelName(channel.camera.load()), CameraLeaseCount());
      return r;
    }
    s.cameraResetCount++;
    if (!ResetCamera(channel)) return r;
    if (!tutil::WaitFor(kRetryPause, stop)) return r;
    isRetry = true;
  }
}

void Camera_AutoFocus(CaptureChannel& channel) {
  tutil::Log("Doing autofocus..");
  CaptureResult r = Camera_GetImage_Handler(false, "AutoFocus", channel);
  if (!r.Ok()) tutil::LogErrorln("Error focusing,", *r.error);
  else tutil::Log("Success focusing (if hardware auto focus is on)");
}

void Camera_CustomCommand(CaptureChannel& channel) {
  tutil::Log("Doing custom gphoto command..");
  CaptureResult r = Camera_GetImage_Handler(false, "Custom", channel);
  if (!r.Ok()) tutil::LogErrorln("Error custom gphoto command,", *r.error);
}

}  // namespace capture
