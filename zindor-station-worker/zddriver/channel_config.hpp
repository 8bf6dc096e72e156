// The camera half of the provisioned query: turns the cameras of the station configuration into
// camera channels, runs the manual triggers the service requested, switches preview frames,
// attaches each channel to its feed, asks the service for the feed's capture request (falling
// back to the offline cache) and sets each channel's interval, offset and last frame time.
// Runs on the query task only.
#pragma once

#include <string>

#include "tutil/time.hpp"
#include "zddriver/source_sink_state.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

struct DeviceLifetimeState;

// Preview interval for the speed words found inside ImagePreview_Mode ("VeryFast" 1 s, "Fast"
// 10 s, "Medium" 30 s, "VerySlow" 300 s, "Slow" 60 s, first match in that order; 30 s otherwise).
tutil::Duration PreviewIntervalForMode(const std::optional<std::string>& mode);

// Limits an offset to the range from minus half the interval to plus half the interval.
tutil::Duration ClampOffset(tutil::Duration offset, tutil::Duration interval);

// How one cycle came about: online when this cycle's ping succeeded; detailedLog is the
// cycle's detailed-log switch.
struct CameraApplyCycle {
  bool online = false;
  bool detailedLog = false;
};

// Applies the cameras of config (null or without cameras: no channels) to the driver's channel
// list and replaces the list as a whole. Returns false when the apply was abandoned because a
// feed could be neither queried nor found in the offline cache: the list is then kept (channels
// updated before that point keep their changes; channels created in this cycle are dropped).
bool ApplyCameraConfig(DeviceLifetimeState& driver, const zindorapisv2::ZindorStationConfig* config,
                       CameraApplyCycle cycle);

}  // namespace zddriver
