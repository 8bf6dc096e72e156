// The driver's task entry points that live in other subsystems.
#include "zddriver/driver_tasks.hpp"

#include "proxy/tunnel.hpp"

namespace zddriver {

void runProxy(DeviceLifetimeState& driver) { proxy::RunProxy(driver); }

}  // namespace zddriver
