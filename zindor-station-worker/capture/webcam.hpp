// V4L2 webcam capture: one frame from the channel's video device, normalised to JPEG.
#pragma once

#include "capture/capture_result.hpp"
#include "tutil/error.hpp"

namespace zindorapisv2 {
struct DeviceCameraConfig;
}  // namespace zindorapisv2

namespace capture {

// Captures one frame from the camera's V4L2 device and returns it as JPEG bytes. The dispatcher
// calls it for "Capture" channels and classifies a failure as "General".
tutil::Result<Bytes> getImage_Webcam_V4L2(const zindorapisv2::DeviceCameraConfig& camera);

}  // namespace capture
