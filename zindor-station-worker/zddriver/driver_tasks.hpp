// The two long-running tasks that Start launches beside the query loop.
#pragma once

#include "zddriver/device_lifetime_state.hpp"

namespace zddriver {

// Channel supervisor task: keeps one source loop per active channel until the driver stops.
void runSourceSinks(DeviceLifetimeState& driver);
// Tunnel supervisor task: keeps the remote-access session while the configuration enables it.
void runProxy(DeviceLifetimeState& driver);

}  // namespace zddriver
