#include "zsw/supervision.hpp"

#include "appidentity/appidentity.hpp"
#include "capture/callbacks.hpp"
#include "capture/capture_state.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "update/update.hpp"
#include "zsw/allocator.hpp"

namespace zsw {

using namespace std::chrono_literals;
using tutil::ExitStatus;
using zddriver::Device_GetNowMono;
using zddriver::Device_GetNowTimeUTC;
using zddriver::Device_TimeSince;

void ForcedUpdateAttempt(zddriver::DeviceLifetimeState& driver) {
  update::CheckUpdate(driver.update, driver.store.ZDID().value_or(""), true);
  update::InstallUpdate(driver.update, true);
}

SupervisionHooks DefaultSupervisionHooks(zddriver::DeviceLifetimeState& driver) {
  SupervisionHooks h;
  h.update = [&driver](bool force) {
    update::CheckUpdate(driver.update, driver.store.ZDID().value_or(""), force);
    update::InstallUpdate(driver.update, force);
  };
  h.reboot = [] { capture::Device_Reboot_Handler(); };
  h.rebootOnFailureInterval = [&driver] { return driver.Device_Get_RebootOnFailureInterval_Handler(); };
  h.captureFailingSince = [] { return capture::GetCaptureState().captureFailingSince.load(); };
  h.lastCaptureErrorIgnorable = [] { return capture::GetCaptureState().lastCaptureErrorIgnorable.load(); };
  h.returnFreeMemory = [] { ReturnFreeMemory(); };
  return h;
}

bool PlatformCanReboot(const std::string& p) {
  return p == "windows" || p == "hikvision" || p == "axis" || p == "sast" || p == "dahua" || p == "linux";
}

bool Supervisor::checkOnce() {
  const settings::WorkerSettings& g = driver.settings;
  const double sinceStartMin = tutil::Minutes(Device_TimeSince(g.workerStartedMono));
  const bool isDev = appidentity::AppBuildType() == "dev";
  const bool startedLongAgo = sinceStartMin > 12.0 || isDev;
  const bool rebootAllowed = PlatformCanReboot(appidentity::GetAppPlatform()) && !g.options.DisableDeviceReboot;

  // 1. Heartbeat watchdog.
  if (tutil::Minutes(Device_TimeSince(driver.run.HeartbeatAt())) > 15.0) {
    tutil::LogErrorln("Heartbeat watchdog triggered, restarting..");
    exitCode = ExitStatus::HeartbeatWatchdog;
    return false;
  }

  // 2. Reboot request.
  if (rebootAllowed) {
    tutil::Time req = driver.requests.RebootRequestedAt();
    if (!tutil::IsZero(req) && req > lastRebootAt && req > g.workerStartedAt &&
        tutil::Minutes(Device_TimeSince(lastRebootMono)) > 3.0 && startedLongAgo) {
      tutil::Logln("Answering reboot request..");
      driver.requests.ClearReboot();
      lastRebootAt = Device_GetNowTimeUTC();
      lastRebootMono = Device_GetNowMono();
      if (hooks.reboot) hooks.reboot();
    }
  }

  // 3. Reboot after long capture failure.
  tutil::MonoTime failingSince = hooks.captureFailingSince ? hooks.captureFailingSince() : tutil::MonoTime{};
  bool ignorable = hooks.lastCaptureErrorIgnorable ? hooks.lastCaptureErrorIgnorable() : false;
  if (!ignorable && !tutil::IsZero(failingSince)) {
    if (tutil::Minutes(Device_TimeSince(lastRebootMono)) > 3.0 && startedLongAgo) {
      tutil::Duration interval = hooks.rebootOnFailureInterval ? hooks.rebootOnFailureInterval() : tutil::Duration(0);
      if (interval > tutil::Duration(0) && Device_TimeSince(failingSince) > interval && rebootAllowed) {
        lastRebootAt = Device_GetNowTimeUTC();
        lastRebootMono = Device_GetNowMono();
        if (hooks.reboot) hooks.reboot();
      }
    }
  }

  // 4. Application restart request (every platform, --disabledevicereboot does not apply).
  tutil::Time restart = driver.requests.AppRestartRequestedAt();
  if (!tutil::IsZero(restart) && restart > lastRebootAt && restart > g.workerStartedAt && startedLongAgo) {
    tutil::Logln("Answering app restart request..");
    if (exitCode == ExitStatus::Ok) exitCode = ExitStatus::AppRestartRequested;
    return false;
  }

  // 5. Free allocator memory back to the system, every few minutes (the first time a few
  // minutes after the start, when the start-up's allocations are behind).
  if (tutil::IsZero(lastFreeMemoryReturnAt)) lastFreeMemoryReturnAt = Device_GetNowMono();
  if (tutil::Minutes(Device_TimeSince(lastFreeMemoryReturnAt)) >= kReturnFreeMemoryEveryMinutes) {
    lastFreeMemoryReturnAt = Device_GetNowMono();
    if (hooks.returnFreeMemory) hooks.returnFreeMemory();
  }

  // 6. Periodic update check, unless the start-up's attempt still runs beside the station. An
  // update staged by either ends the loop.
  const tutil::MonoTime lastCheck = driver.update.LastCheckAt();
  const bool besideRuns = updateBeside && updateBeside->Running();
  if (!besideRuns && tutil::Minutes(Device_TimeSince(lastCheck)) > g.updateCheckIntervalMinutes) {
    if (hooks.update) hooks.update(false);
  }
  return !driver.update.installedUpdate.load();
}

void Supervisor::runLoop() {
  while (driver.run.ShouldRun()) {
    if (!zddriver::waitUsingCtx(driver.StopSignal(), 10s)) continue;
    if (!checkOnce()) return;
  }
}

void Supervisor::stopSequence() {
  driver.Stop();
  // A download beside the station ends at once; the wait below lets it clean up.
  auto besideRuns = [&] { return updateBeside && updateBeside->Running(); };
  if (besideRuns()) driver.update.stopRequest->Fire();
  tutil::WaitFor(100ms);
  tutil::MonoTime noted = Device_GetNowMono();
  auto running = [&] { return driver.run.QueryLoopActive() || besideRuns(); };
  if (running()) {
    tutil::Logln("Waiting for stop..");
    if (besideRuns()) (void)tutil::GetClock().WaitForTask(35s, updateBeside->done.get());
    while (running()) {
      tutil::WaitFor(1s);
      if (Device_TimeSince(noted) > 35s) {
        tutil::LogErrorln("No stop, aborting..");
        if (exitCode == ExitStatus::Ok) exitCode = ExitStatus::StopTimeout;
        break;
      }
    }
  }
  if (driver.update.installedUpdate.load() && exitCode == ExitStatus::Ok) exitCode = ExitStatus::UpdateStaged;
  tutil::Logf("%s, %s, Stopped. ExitCode: %d", appidentity::AppProcessName(), appidentity::GetAppPackageName(),
              tutil::Code(exitCode));
}

}  // namespace zsw
