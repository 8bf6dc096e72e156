// The ping of a paired station: one cycle of the query loop for a device with an identity.
#pragma once

#include "zddriver/device_lifetime_state.hpp"

namespace zddriver {

// Builds the ping request of one attempt (network identity refreshed first).
zindorapisv2::DevicePingRequest buildPingRequest(DeviceLifetimeState& driver);

// One provisioned cycle: ping with its in-cycle retries and identity reset, offline fallback to
// the cached answer, reboot and restart requests, the camera channels, and the closing steps.
void DoProvisionedDeviceQuery(DeviceLifetimeState& driver);

// Reads the service times of the reboot and restart requests an earlier run took over from
// driver.deviceRequestsPath (a missing or unreadable file: none).
void LoadDeviceRequests(DeviceLifetimeState& driver);

}  // namespace zddriver
