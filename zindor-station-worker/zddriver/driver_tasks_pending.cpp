// Temporary definitions of the driver's task entry points whose real implementations live in
// other files of the device driver as they are built: until then the tasks only wait for the
// driver's stop signal.
#include "zddriver/driver_tasks.hpp"

#include "proxy/tunnel.hpp"

namespace zddriver {

using namespace std::chrono_literals;

void runProxy(DeviceLifetimeState& driver) { proxy::RunProxy(driver); }

}  // namespace zddriver
