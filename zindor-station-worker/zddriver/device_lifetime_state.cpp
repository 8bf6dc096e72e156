#include "zddriver/device_lifetime_state.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "appidentity/appidentity.hpp"
#include "tutil/duration.hpp"
#include "tutil/log.hpp"
#include "tutil/task.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/driver_tasks.hpp"
#include "zddriver/ping.hpp"
#include "zddriver/service_calls.hpp"
#include "zddriver/storage.hpp"

namespace zddriver {

using namespace std::chrono_literals;

tutil::Time Device_GetNowTimeUTC() { return tutil::Now(); }

tutil::MonoTime Device_GetNowMono() { return tutil::MonoNow(); }

tutil::Duration Device_TimeSince(tutil::Time t) { return tutil::Sub(Device_GetNowTimeUTC(), t); }

tutil::Duration Device_TimeSince(tutil::MonoTime t) { return tutil::Sub(Device_GetNowMono(), t); }

bool waitUsingCtx(const tutil::StopSignalPtr& stop, tutil::Duration d) { return tutil::WaitFor(d, stop); }

namespace {
std::atomic<DeviceLifetimeState*> gDriver{nullptr};
}  // namespace

DeviceLifetimeState* Driver() { return gDriver.load(); }
void SetDriver(DeviceLifetimeState* d) { gDriver.store(d); }

DeviceLifetimeState::DeviceLifetimeState(settings::WorkerSettings workerSettings)
    : settings(std::move(workerSettings)), update(settings) {}

DeviceLifetimeState* NewZS(const settings::WorkerSettings& workerSettings) {
  auto* d = new DeviceLifetimeState(workerSettings);  // lives for the whole process
  d->store.SetDataDir(workerSettings.dataDir);
  LoadDeviceRequests(*d);
  // Nothing of this run writes yet: every write temporary found is left from an earlier run.
  (void)RemoveWriteTemporaries(*d, {d->store.BufferContentPath(), d->store.PersistContentPath()}, tutil::Time{});
  return d;
}

tutil::StopSignalPtr DeviceLifetimeState::StopSignal() const { return run.StopSignal(); }

proxy::TunnelIdentity DeviceLifetimeState::TunnelIdentityNow() {
  DeviceIdentity id = store.Identity();
  return proxy::TunnelIdentity{store.ZDID(), id.ZDID, id.ZDToken};
}

std::string DeviceLifetimeState::StreamsBaseURL() const { return settings.streamsBaseURL; }

void DeviceLifetimeState::Start() {
  if (!run.Begin()) {
    tutil::Logln("Driver start, running!");
    return;
  }
  auto stop = run.StopSignal();
  tutil::Time now = Device_GetNowTimeUTC();
  tutil::Logf("TimeUTC: %s, TimeLocal: %s", tutil::FormatTimeLong(now), tutil::FormatTimeLongLocal(now));
  while (run.QueryLoopActive()) {
    waitUsingCtx(stop, 5s);
    if (!run.ShouldRun()) return;
  }
  if (store.IsProvisioned()) tutil::Logf("Device identity, ZDID: %s", store.Identity().ZDID.value_or(""));
  // The query loop counts as running from its start, so that a Stop right after Start waits for
  // it.
  run.SetQueryLoopActive(true);
  tutil::StartTask("query", [this] { runQuery(*this); }).detach();
  tutil::StartTask("sourcesinks", [this] { runSourceSinks(*this); }).detach();
  tutil::StartTask("proxy", [this] { runProxy(*this); }).detach();
}

void DeviceLifetimeState::Stop() {
  // One caller wins when the signal thread and the main thread stop at the same moment.
  if (!run.End()) {
    tutil::Logln("Driver stopping, not running!");
    return;
  }
  answers.Forget();
}

bool DeviceLifetimeState::ValidateZSConnAsDeviceIfProvisioned(bool force) {
  if (!force) {
    if (std::optional<bool> recent = conn.ReachedWithin(5min)) return *recent;
  }
  auto r = servicePing(clients.DeviceWithAuth(), zindorapisv2::DevicePingRequest{}, "Test", 15s, StopSignal());
  if (!r.ok()) {
    tutil::LogErrorf("Device ping test error, SC: %d, Err: %s", r.statusCode, r.errText());
    conn.Record({.reached = false});
    return false;
  }
  conn.Record({.reached = true, .recordPing = true});
  return true;
}

tutil::Duration DeviceLifetimeState::Device_Get_RebootOnFailureInterval_Handler() {
  using std::chrono::seconds;
  seconds interval(86400);
  bool found = false;
  for (const SourceSinkPtr& ch : *channels.List()) {
    if (!ch || !ch->isRunning.load()) continue;
    CameraConfigPtr cam = ch->camera.load();
    if (!cam || !cam->PowerControlConfig || !cam->PowerControlConfig->DeviceRebootOnFailureInterval) continue;
    auto parsed = std::chrono::duration_cast<seconds>(
        tutil::ParseDuration(*cam->PowerControlConfig->DeviceRebootOnFailureInterval));
    if (parsed < interval) interval = parsed;
    found = true;
  }
  if (!found || interval == seconds(0)) return tutil::Duration(0);
  return std::clamp(interval, seconds(720), seconds(86400));
}

bool CheckIfIdentityIsRestored(DeviceLifetimeState& driver) {
  driver.run.SetExchangeInProgress(true);
  tutil::Logln("Device identity restore check..");
  auto r = servicePing(driver.clients.DeviceWithLostIdentity(), zindorapisv2::DevicePingRequest{}, "", 60s,
                       driver.StopSignal());
  driver.run.SetExchangeInProgress(false);
  return r.ok();
}

}  // namespace zddriver
