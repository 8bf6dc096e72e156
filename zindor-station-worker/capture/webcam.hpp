// V4L2 webcam capture: one frame from the channel's video device, normalised to JPEG.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "capture/capture_result.hpp"
#include "tutil/error.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace capture {

// Device used when the source configuration names none.
inline constexpr const char* kDefaultWebcamDevice = "/dev/video0";
// Stream type (format description) wanted when the configuration names none.
inline constexpr const char* kDefaultWebcamStreamType = "Motion-JPEG";

// Captures one frame from the camera's V4L2 device and returns it as JPEG bytes. The dispatcher
// calls it for "Capture" channels and classifies a failure as "General". The device is opened
// and closed again within the call.
tutil::Result<Bytes> getImage_Webcam_V4L2(const zindorapisv2::DeviceCameraConfig& camera);

// A configured frame size "<width>x<height>" with both parts positive decimal numbers; nothing
// for any other text (the capture then takes the largest size the device lists).
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseFrameResolution(std::string_view text);

}  // namespace capture
