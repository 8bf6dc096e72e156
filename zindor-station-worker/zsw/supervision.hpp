// The worker's supervision of the running driver (main thread): heartbeat watchdog, reboot and
// restart requests, reboot after long capture failure, the periodic update check, and the stop
// sequence with its exit statuses.
#pragma once

#include <functional>
#include <memory>

#include "tutil/exit_status.hpp"
#include "tutil/time.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zsw/startup_update.hpp"

namespace zsw {

// What the supervision calls outside itself (replaced in tests).
struct SupervisionHooks {
  std::function<void(bool force)> update;          // CheckUpdate then InstallUpdate
  std::function<void()> reboot;                    // Device_Reboot_Handler
  std::function<tutil::Duration()> rebootOnFailureInterval;
  std::function<tutil::MonoTime()> captureFailingSince;
  std::function<bool()> lastCaptureErrorIgnorable;
  std::function<void()> returnFreeMemory;          // ReturnFreeMemory
};

// The production hooks for a driver.
SupervisionHooks DefaultSupervisionHooks(zddriver::DeviceLifetimeState& driver);

// The forced update attempt: CheckUpdate(driver, true), InstallUpdate(driver, true).
void ForcedUpdateAttempt(zddriver::DeviceLifetimeState& driver);

struct Supervisor {
  zddriver::DeviceLifetimeState& driver;
  SupervisionHooks hooks;
  tutil::ExitStatus exitCode = tutil::ExitStatus::Ok;  // the exit-code holder
  tutil::Time lastRebootAt{};  // when this worker last started a device reboot (wall clock)
  tutil::MonoTime lastRebootMono{};  // the same on the monotonic clock (3 minutes since)
  tutil::MonoTime lastFreeMemoryReturnAt{};  // when free allocator memory was last handed back
  // The start-up's forced update attempt when it went on beside the station (null: none). No
  // periodic check runs while it does.
  std::shared_ptr<UpdateBeside> updateBeside{};

  // One pass of the checks after a full 10 s wait; false when the loop must end.
  bool checkOnce();
  // While the driver should run: wait 10 s on the stop signal, then checkOnce.
  void runLoop();
  // Stop the driver (and an update attempt beside it), wait up to 35 s for them, settle the exit
  // status and log the "Stopped" line.
  void stopSequence();
};

// Platforms on which the worker may reboot the device.
bool PlatformCanReboot(const std::string& platform);

}  // namespace zsw
