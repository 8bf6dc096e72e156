// The secrets the driver holds (the device token, the lost identity's token, the admin password
// and the camera passwords of the configuration it applied), handed to every excerpt of outside
// text so that they are masked wherever an answer, a file or a command puts them.
#pragma once

namespace zddriver {

struct DeviceLifetimeState;

// Replaces the driver's set of held secrets with what it holds now: the identity of the station
// file, the last ping answer that carried a configuration and the station file's offline cache.
// Called whenever one of them changes.
void RememberHeldSecrets(DeviceLifetimeState& driver);

}  // namespace zddriver
