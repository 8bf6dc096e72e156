// The ping of a paired station: one cycle of the query loop for a device with an identity.
#pragma once

#include "tutil/retry.hpp"
#include "zddriver/device_lifetime_state.hpp"

namespace zddriver {

// Waits between the pings of one cycle, by the attempt counter: 15 s before the one silent retry
// of a ping that got no answer, and (counter × 15 + 15) s before each of the three retries of a
// rejected token (15, 30 and 45 s; the fourth rejection resets the identity). The counter is
// shared: a retry after no answer counts as the first attempt. Each ping runs the REST client's
// own back-off inside its 60 s deadline.
inline constexpr tutil::RetryLadder kPingRetryWaits =
    tutil::RetryLadder::Linear(std::chrono::seconds(15), std::chrono::seconds(15)).WithRetries(3);

// Builds the ping request of one attempt (network identity refreshed first).
zindorapisv2::DevicePingRequest buildPingRequest(DeviceLifetimeState& driver);

// One provisioned cycle: ping with its in-cycle retries and identity reset, offline fallback to
// the cached answer, reboot and restart requests, the camera channels, and the closing steps.
void DoProvisionedDeviceQuery(DeviceLifetimeState& driver);

// Reads the service times of the reboot and restart requests an earlier run took over from
// driver.store.RequestsPath() (a missing or unreadable file: none).
void LoadDeviceRequests(DeviceLifetimeState& driver);

}  // namespace zddriver
