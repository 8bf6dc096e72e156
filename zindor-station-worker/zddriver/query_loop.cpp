// The query loop: every 15 s the provisioning query or the ping, then the station-file writes.
#include "appidentity/appidentity.hpp"
#include "tutil/log.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/ping.hpp"
#include "zddriver/provisioning.hpp"

namespace zddriver {

using namespace std::chrono_literals;

namespace {
// How long after the last write of the station file the query loop writes it again: soon after a
// change (a ping of the sast platform, a changed offline cache), and at least hourly.
constexpr double kZSConfigWriteSoonMinutes = 1.0;
constexpr double kZSConfigWriteHourlyMinutes = 60.0;
}  // namespace

bool runQueryCycle(DeviceLifetimeState& d) {
  d.run.SetQueryLoopActive(true);
  d.run.Beat(Device_GetNowMono());
  if (d.store.IsProvisioned()) {
    DoProvisionedDeviceQuery(d);
    if (d.run.ShouldRun() && !d.store.IsProvisioned()) return true;
  } else {
    DoNotProvisionedDeviceQuery(d);
    if (d.run.ShouldRun() && d.store.IsProvisioned()) return true;
  }

  auto sinceWrite = [&] { return tutil::Minutes(Device_TimeSince(d.store.WrittenAt())); };
  if (appidentity::GetAppPlatform() == "sast") {
    const tutil::MonoTime lastPing = d.conn.LastPingMono();
    if (!tutil::IsZero(lastPing) && lastPing > d.store.WrittenAt() && sinceWrite() > kZSConfigWriteSoonMinutes)
      d.WriteZSConfig();
  }
  if (d.offline.Changed() && sinceWrite() > kZSConfigWriteSoonMinutes) {
    d.offline.ClearChanged();
    d.WriteZSConfig();
  }
  if (sinceWrite() > kZSConfigWriteHourlyMinutes) d.WriteZSConfig();
  return false;
}

void runQuery(DeviceLifetimeState& d) {
  // The loop counts as inactive again on every way out, also when a fault escapes a cycle.
  struct RunningGuard {
    DeviceLifetimeState& d;
    ~RunningGuard() { d.run.SetQueryLoopActive(false); }
  } guard{d};
  auto stop = d.StopSignal();
  while (d.run.ShouldRun()) {
    if (runQueryCycle(d)) continue;
    waitUsingCtx(stop, 15s);
  }
  tutil::Logln("Query stopped.");
}

}  // namespace zddriver
