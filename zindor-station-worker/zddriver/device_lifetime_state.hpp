// The device driver: the one object of the station worker that holds everything about the
// device (paths, station file and identity, REST clients, the service's last answers, the camera
// channel list, update and tunnel state). Created once at start-up (NewZS), loaded
// (OnInitializeConfig), started (Start) and stopped (Stop); shared by every task and never freed.
//
// Threading rules for the fields:
// - flags, counters and times are std::atomic (load()/store());
// - texts and other whole values sit in a Synced<T> (load()/store() under a small lock);
// - values that the query task replaces as a whole and others read (the channel list, the
//   service's answers, the REST clients) are std::shared_ptr<const T> snapshots in a Synced<>;
// - whether the service was reached, and the last ping, are one part (conn) under its own lock;
// - the station file's record is a part (store) under its own lock, written only by the query
//   task; other threads read copies through its accessors. The offline cache is a part with its
//   own lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/tunnel_host.hpp"
#include "settings/worker_settings.hpp"
#include "tutil/clock.hpp"
#include "tutil/time.hpp"
#include "update/update.hpp"
#include "zddriver/channel_registry.hpp"
#include "zddriver/config_store.hpp"
#include "zddriver/device_report.hpp"
#include "zddriver/netident.hpp"
#include "zddriver/offline_state.hpp"
#include "zddriver/request_mailbox.hpp"
#include "zddriver/run_state.hpp"
#include "zddriver/service_answers.hpp"
#include "zddriver/service_clients.hpp"
#include "zddriver/service_connection.hpp"
#include "zddriver/source_sink_state.hpp"
#include "zddriver/zsconfig.hpp"

namespace zddriver {

// ---- clock helpers (every wait and time read of the driver goes through these) ----

// The current wall-clock time in UTC (frame times, schedules, times shown or sent).
tutil::Time Device_GetNowTimeUTC();
// The monotonic clock (intervals, ages, deadlines, watchdogs: a wall-clock step moves none).
tutil::MonoTime Device_GetNowMono();
// Device_GetNowTimeUTC() - t; an unset t gives the largest duration.
tutil::Duration Device_TimeSince(tutil::Time t);
// Device_GetNowMono() - t; an unset t gives the largest duration.
tutil::Duration Device_TimeSince(tutil::MonoTime t);
// Waits d or until stop fires: true when the whole time passed, false when stop ended the wait.
bool waitUsingCtx(const tutil::StopSignalPtr& stop, tutil::Duration d);

// The remote-access tunnel's state is its own part (proxy::TunnelHost).
struct DeviceLifetimeState : proxy::TunnelHost {
  // Paths, endpoints, the start time and intervals as start-up set them (never changed).
  const settings::WorkerSettings settings;
  // Reboot and restart requests for the supervision loop.
  RequestMailbox requests;

  // The station file (its record, the identity, the paths, the last write, the service's request
  // times).
  ConfigStore store;
  std::atomic<tutil::MonoTime> freeSpaceAttemptedAt{tutil::MonoTime{}};

  // Whether the driver is meant to run, its stop signal, the query loop's activity and heartbeat,
  // and whether a provisioning or ping exchange is in progress.
  RunState run;
  // The station file's offline cache (the store takes a copy into the file when it writes it).
  OfflineCache offline;

  ServiceAnswers answers;  // the service's last answers and errors

  ServiceClients clients;  // the REST clients, following the identity

  ChannelRegistry channels;  // the camera channels

  std::atomic<tutil::MonoTime> provisionLogUpdatedAt{tutil::MonoTime{}};

  // Update state (hasUpdate, forceVersion, updateVersion, updatePayloadURI, installedUpdate).
  update::UpdateFields update;

  // Whether the last exchange reached the service, and the last ping that did (the store takes it
  // into the station file when it writes it).
  ServiceConnection conn;
  std::atomic<tutil::MonoTime> lostIdentityCheckedAt{tutil::MonoTime{}};

  // What the device reports about itself: host information, provisioning evidence, init error.
  DeviceReport report;
  // Gives the network identity before each provisioning query and ping (set before Start).
  std::function<NetIdentity(bool macFromHostName)> netIdentity = refreshNetIdentity;
  // Gives the memory log's text sent with the provisioning query and the ping (set before Start;
  // empty: no log is sent).
  std::function<std::string()> memLogText;

  explicit DeviceLifetimeState(settings::WorkerSettings workerSettings);
  DeviceLifetimeState(const DeviceLifetimeState&) = delete;
  DeviceLifetimeState& operator=(const DeviceLifetimeState&) = delete;

  // ---- lifecycle ----
  void OnInitializeConfig();
  void Start();
  void Stop();
  // The current stop signal (a fired one before the first Start).
  tutil::StopSignalPtr StopSignal() const override;

  // ---- what the tunnel asks of the device ----
  bool TunnelShouldRun() const override { return run.ShouldRun(); }
  std::shared_ptr<const zindorapisv2::DevicePingResponse> StablePingResponse() const override {
    return answers.StablePing();
  }
  // zdid: store.ZDID(); identityZDID and token: store.Identity().
  proxy::TunnelIdentity TunnelIdentityNow() override;
  std::string StreamsBaseURL() const override;

  // ---- identity and station file ----
  void OnSetIdentity(const std::optional<DeviceIdentity>& identity, bool loading);
  // Writes the station file with the last ping and the offline cache.
  void WriteZSConfig();

  // ---- service connection ----
  bool ValidateZSConnAsDeviceIfProvisioned(bool force);

  // ---- channels ----
  // Shortest reboot-on-failure interval among the running channels (0: never reboot).
  tutil::Duration Device_Get_RebootOnFailureInterval_Handler();
};

// Creates the driver with the settings: the three paths below the settings' data directory set
// (their folders created, 0777), everything else empty.
DeviceLifetimeState* NewZS(const settings::WorkerSettings& workerSettings);

// The one driver of the process (set by the start-up); null before.
DeviceLifetimeState* Driver();
void SetDriver(DeviceLifetimeState* d);

// The service checks.
bool CheckIfIdentityIsRestored(DeviceLifetimeState& driver);

// One cycle of the query loop; true when the next cycle should start at once (no 15 s wait).
bool runQueryCycle(DeviceLifetimeState& driver);
// The query loop task (runs until the driver stops).
void runQuery(DeviceLifetimeState& driver);

}  // namespace zddriver
