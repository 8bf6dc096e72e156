#include "zddriver/ping.hpp"

#include "appidentity/appidentity.hpp"
#include <nlohmann/json.hpp>

#include "tutil/duration.hpp"
#include "tutil/files.hpp"
#include "tutil/json_limit.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/channel_config.hpp"
#include "zddriver/held_secrets.hpp"
#include "zddriver/netident.hpp"
#include "zddriver/offline_state.hpp"
#include "zddriver/service_calls.hpp"

namespace zddriver {

using namespace std::chrono_literals;

zindorapisv2::DevicePingRequest buildPingRequest(DeviceLifetimeState& d) {
  const std::string platform = appidentity::GetAppPlatform();
  NetIdentity net = d.netIdentity(platform == "axis");
  zindorapisv2::DevicePingRequest req;
  zindorapisv2::DeviceClientStatus status;
  status.StartedAt = d.settings.workerStartedAt;
  if (d.memLogText) status.Log = d.memLogText();
  req.DeviceStatus = status;
  zindorapisv2::ClientInfo ci;
  ci.Name = appidentity::AppInternalName();
  ci.Version = appidentity::AppVersion();
  ci.Platform = platform;
  ci.Arch = appidentity::AppArch();
  ci.BuildType = appidentity::AppBuildType();
  req.ClientInfo = ci;
  req.HostDeviceInfo = d.report.HostInfoForPing(net);
  return req;
}

namespace {

constexpr const char* kRebootKey = "RebootRequestedAt";
constexpr const char* kRestartKey = "RestartRequestedAt";

// Keeps the service times of the requests taken over, so that the next run (after the reboot or
// restart a request caused) does not take the same request again: a request dated in the future
// is taken as now, which is after that run's start too.
void saveDeviceRequests(const DeviceLifetimeState& d) {
  if (d.store.RequestsPath().empty()) return;
  nlohmann::json j = nlohmann::json::object();
  const ServiceRequestTimes taken = d.store.ServiceRequests();
  if (taken.reboot) j[kRebootKey] = tutil::FormatRFC3339Nano(*taken.reboot);
  if (taken.restart) j[kRestartKey] = tutil::FormatRFC3339Nano(*taken.restart);
  if (auto st = tutil::WriteFileAtomic(d.store.RequestsPath(), j.dump(), 0600); !st)
    tutil::LogErrorf("Error writing %s, %s", d.store.RequestsPath(), st.error());
}

// Takes over the reboot and restart request times of the device configuration. Each request is
// taken over once, when the service's time for it first appears: a request dated in the future
// is taken as now, and taking it again at every ping would make an answered request look new.
void takeDeviceRequests(DeviceLifetimeState& d, const zindorapisv2::DeviceConfig& dc) {
  tutil::Time now = Device_GetNowTimeUTC();
  const ServiceRequestTimes before = d.store.ServiceRequests();
  ServiceRequestTimes taken = before;
  if (dc.RebootRequestedAt && dc.RebootRequestedAt != taken.reboot) {
    taken.reboot = dc.RebootRequestedAt;
    tutil::Time t = *dc.RebootRequestedAt;
    if (t > now) {
      tutil::LogWarnln("Reboot request time in the future!!!");
      t = now;
    }
    d.requests.RequestReboot(t);
  }
  if (dc.RestartRequestedAt && dc.RestartRequestedAt != taken.restart &&
      tutil::Sub(*dc.RestartRequestedAt, d.requests.RebootRequestedAt()) > 1min) {
    taken.restart = dc.RestartRequestedAt;
    tutil::Time t = *dc.RestartRequestedAt;
    if (t > now) {
      tutil::LogWarnln("App restart request time in the future!!!");
      t = now;
    }
    d.requests.RequestAppRestart(t);
  }
  if (taken != before) {
    d.store.SetServiceRequests(taken);
    saveDeviceRequests(d);
  }
}

}  // namespace

void LoadDeviceRequests(DeviceLifetimeState& d) {
  if (d.store.RequestsPath().empty()) return;
  auto text = tutil::ReadFile(d.store.RequestsPath());
  if (!text) return;  // none taken over yet
  nlohmann::json j = tutil::ParseJSONOrDiscarded(*text);
  if (!j.is_object()) {
    tutil::LogErrorf("Error parsing %s, invalid JSON, len: %d", d.store.RequestsPath(), text->size());
    return;
  }
  auto read = [&](const char* key) -> std::optional<tutil::Time> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    auto t = tutil::ParseRFC3339(it->get<std::string>());
    if (!t) return std::nullopt;
    return *t;
  };
  d.store.SetServiceRequests({.reboot = read(kRebootKey), .restart = read(kRestartKey)});
}

void DoProvisionedDeviceQuery(DeviceLifetimeState& d) {
  int attempt = 0;
  bool online = false;
  bool identityReset = false;
  PingResponsePtr answer;
  auto stop = d.StopSignal();

  while (true) {
    if (!d.run.ShouldRun()) return;
    d.run.SetExchangeInProgress(true);
    zindorapisv2::DevicePingRequest req = buildPingRequest(d);
    auto r = servicePing(d.clients.DeviceWithAuth(), req, "Notify", 60s, stop);
    if (r.ok()) {
      answer = std::make_shared<const zindorapisv2::DevicePingResponse>(r.result);
    } else {
      // A failed answer carries no configuration, however much of its body was decoded: only the
      // HTTP response is kept.
      zindorapisv2::DevicePingResponse failed;
      failed.Response = r.result.Response;
      answer = std::make_shared<const zindorapisv2::DevicePingResponse>(std::move(failed));
    }
    d.answers.SetPing(answer);
    if (r.ok()) {
      d.answers.SetPingError("");
      d.conn.Record({.reached = true, .recordPing = true});
      d.offline.NoteOnlinePing(r.result);
      online = true;
      break;
    }
    tutil::LogErrorf("Device ping notify error, SC: %d, Err: %s", r.statusCode, r.errText());
    d.answers.SetPingError(tutil::Sprintf("SC: %d, Err: %s", r.statusCode, r.errText()));
    if (r.statusCode == 0 && attempt == 0) {
      waitUsingCtx(stop, kPingRetryWaits.Delay(attempt));
      attempt = 1;
      continue;
    }
    d.conn.Record({.reached = false});
    if ((r.statusCode == 410 || r.statusCode == 401) && d.store.IsProvisioned()) {
      if (!kPingRetryWaits.AllowsRetry(attempt)) {
        tutil::LogWarnln("Unauthenticated, resetting identity.");
        d.OnSetIdentity(std::nullopt, false);
        identityReset = true;
        break;
      }
      tutil::LogWarnln("Unauthenticated, will reset identity. Attempt: " + std::to_string(attempt));
      waitUsingCtx(stop, kPingRetryWaits.Delay(attempt));
      attempt++;
      continue;
    }
    break;  // offline
  }

  if (!identityReset) {
    PingResponsePtr use = answer;
    if (d.offline.Allowed() && !use->Device) {
      std::optional<zindorapisv2::DevicePingResponse> cached = d.offline.CachedPing();
      if (cached) use = std::make_shared<const zindorapisv2::DevicePingResponse>(std::move(*cached));
      tutil::LogWarnln(use->Device ? "Offline, config used." : "Offline, config not used.");
    }
    if (use->Device) {
      d.answers.SetStablePing(use);
      RememberHeldSecrets(d);
      const auto& dev = *use->Device;
      if (dev.Config && dev.Config->Device) takeDeviceRequests(d, *dev.Config->Device);
      bool detailedLog = Device_TimeSince(d.provisionLogUpdatedAt.load()) > 5min ||
                         Device_TimeSince(d.settings.workerStartedMono) < 3min;
      if (detailedLog) d.provisionLogUpdatedAt.store(Device_GetNowMono());
      if (dev.Config) ApplyCameraConfig(d, &*dev.Config, CameraApplyCycle{online, detailedLog});
    }
  }

  // Closing the cycle.
  if (online && d.offline.HasFeedList()) d.offline.Cleanup(OfflineFeedIDsInUse(*d.channels.List()));
  d.run.SetExchangeInProgress(false);
  if (!online && !identityReset) d.answers.SetPing(nullptr);
}

}  // namespace zddriver
