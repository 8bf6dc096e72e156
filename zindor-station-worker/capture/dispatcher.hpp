// The one entry point of every capture: takes the camera lease, checks the platform and hands the
// channel to its image source by SourceType; getImageWithReset adds failure counting and the
// DSLR driver reset around it.
#pragma once

#include <functional>
#include <string>

#include "capture/capture_result.hpp"

namespace capture {

struct CaptureChannel;  // capture/channel.hpp

// purpose: "" for a frame, "AutoFocus" or "Custom" for the DSLR commands (other sources capture).
// With alreadyLeased false the lease is taken (and given back) here; a taken lease fails at once
// with "CameraBusy" / "camerabusy".
CaptureResult Camera_GetImage_Handler(bool alreadyLeased, const std::string& purpose, CaptureChannel& channel);

// The capture of the source loop: counts consecutive failures, resets the DSLR driver when they
// persist (at most one reset and one retry per call, at most three resets between successes).
CaptureResult getImageWithReset(bool alreadyLeased, CaptureChannel& channel);

// Whether the channel's camera may be reset (a DSLR on "linux" or "windows").
bool canResetCameraDevice(const CaptureChannel& channel);

// Service requests: DSLR autofocus and the custom gphoto2 command.
void Camera_AutoFocus(CaptureChannel& channel);
void Camera_CustomCommand(CaptureChannel& channel);

// The support contact named in the unsupported-platform error.
inline constexpr const char* kSupportContact = "support@zindor.invalid";

}  // namespace capture
