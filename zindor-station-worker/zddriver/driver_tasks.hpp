// Entry points that the driver calls into other parts of the device driver: the two long-running
// tasks that Start launches beside the query loop, and the camera half of the provisioned query.
#pragma once

#include "zddriver/device_lifetime_state.hpp"

namespace zddriver {

// Channel supervisor task: keeps one source loop per active channel until the driver stops.
void runSourceSinks(DeviceLifetimeState& driver);
// Tunnel supervisor task: keeps the remote-access session while the configuration enables it.
void runProxy(DeviceLifetimeState& driver);

// Camera half of DoProvisionedDeviceQuery: applies the station configuration's cameras to the
// channel list. online: the ping of this cycle succeeded; detailedLog: the cycle's detailed-log
// switch.
void applyCameraConfig(DeviceLifetimeState& driver, const zindorapisv2::ZindorStationConfig& config, bool online,
                       bool detailedLog);

}  // namespace zddriver
