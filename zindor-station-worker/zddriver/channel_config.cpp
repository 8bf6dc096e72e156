#include "zddriver/channel_config.hpp"

#include <algorithm>
#include <memory>

#include "appidentity/build_settings.hpp"
#include "capture/callbacks.hpp"
#include "capture/triggers.hpp"
#include "tutil/clock.hpp"
#include "tutil/duration.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/offline_state.hpp"
#include "zindor-apis-v2/feedapi/feedapi.hpp"


namespace zddriver {

namespace api = zindorapisv2;
using tutil::Duration;
using tutil::Time;
using namespace std::chrono_literals;

namespace {

Duration parseDuration(const std::optional<std::string>& text) { return text ? tutil::ParseDuration(*text) : Duration(0); }

bool feedStateCaptures(const api::FeedInfo& fi) { return fi.Feed && fi.Feed->FeedState == "Capture"; }

const api::ImageCaptureRequestInstance* firstImageRequest(const api::FeedInfo& fi) {
  if (!fi.Feed || !fi.Feed->Requests || !fi.Feed->Requests->RequestInstancesImage) return nullptr;
  const auto& list = *fi.Feed->Requests->RequestInstancesImage;
  return list.empty() ? nullptr : &list.front();
}

// The feed named by the camera's first feed attachment; none when there is no attachment or
// the attachment has no feed identifier.
std::optional<std::string> attachedFeed(const api::DeviceCameraConfig& cam) {
  if (!cam.CaptureConfig || !cam.CaptureConfig->FeedAttachments || cam.CaptureConfig->FeedAttachments->empty())
    return std::nullopt;
  return cam.CaptureConfig->FeedAttachments->front().FeedID;
}

bool laterThan(const std::optional<Time>& t, Time ref) { return t && *t > ref; }

// The manual triggers requested after the previous configuration's timestamp.
void runManualTriggers(DeviceLifetimeState& driver, SourceSinkLifetimeState& ch, const api::DeviceCameraConfig& cam,
                       Time previous) {
  (void)driver;
  if (cam.SourceConfig && laterThan(cam.SourceConfig->AutoFocus_ReqAt, previous)) capture::Camera_AutoFocus(ch);
  if (cam.SourceConfig && laterThan(cam.SourceConfig->CustomCommandReqAt, previous)) capture::Camera_CustomCommand(ch);
  if (cam.PowerControlConfig) {
    const auto& pc = *cam.PowerControlConfig;
    if (pc.PowerUpCallback && laterThan(pc.PowerUpCallback->ManualTriggerReqAt, previous)) {
      tutil::Log("Performing camera power up.");
      capture::performCallback("PowerUp", "UserRequested", *pc.PowerUpCallback);
    }
    if (pc.PowerDownCallback && laterThan(pc.PowerDownCallback->ManualTriggerReqAt, previous)) {
      tutil::Log("Performing camera power down.");
      capture::performCallback("PowerDown", "UserRequested", *pc.PowerDownCallback);
    }
  }
}

void clearSchedule(SourceSinkLifetimeState& ch) {
  ch.feedCaptureInterval.store(Duration(0));
  ch.feedCaptureIntervalOffset.store(Duration(0));
  ch.lastFrameAt.store(Time{});
}

api::CallResult<api::FeedInfo> queryFeed(DeviceLifetimeState& driver, const std::string& feedID, const std::string& tag) {
  FeedClientPtr client = driver.feedClientWithAuth.load();
  if (!client) {
    api::CallResult<api::FeedInfo> out;
    api::DetailedError e;
    e.PackageType = std::string(api::kFeedAPIClientName);
    e.Method = "FeedInfoGet";
    e.Message = std::string(api::kFailurePreparing);
    e.Original = tutil::Error("no feed client");
    out.Err = e;
    return out;
  }
  tutil::StopSignalPtr stop = driver.shouldRunWaitCh.load();
  return client->FeedInfoGet(feedID, "", tag, "", 60s, stop.get());
}

}  // namespace

Duration PreviewIntervalForMode(const std::optional<std::string>& mode) {
  static const std::pair<const char*, Duration> kWords[] = {
      {"VeryFast", 1s}, {"Fast", 10s}, {"Medium", 30s}, {"VerySlow", 300s}, {"Slow", 60s}};
  if (mode) {
    for (const auto& [word, interval] : kWords) {
      if (mode->find(word) != std::string::npos) return interval;
    }
  }
  return 30s;
}

Duration ClampOffset(Duration offset, Duration interval) {
  Duration half = interval / 2;
  if (half < Duration(0)) half = -half;
  if (offset > half) return half;
  if (offset < -half) return -half;
  return offset;
}

bool ApplyCameraConfig(DeviceLifetimeState& driver, const api::ZindorStationConfig* config, CameraApplyCycle cycle) {
  const bool detailed = cycle.detailedLog;
  const bool offline = !cycle.online;
  const bool allowOffline = driver.allowOffline.load();
  SourceSinkListPtr current = driver.SourceSinks();
  SourceSinkList next;

  if (config == nullptr || !config->Cameras || config->Cameras->empty()) {
    if (detailed) tutil::Log("No camera config.");
    driver.refusedCameras.clear();
    driver.SetSourceSinks(std::move(next));
    return true;
  }

  // ConfigId is a channel's identity: a second camera with the same one (an absent one counts as
  // one value) would share the first one's channel and flip it between the two every cycle.
  std::vector<std::optional<std::string>> configIDs;
  std::vector<std::string> refused;
  for (const api::DeviceCameraConfig& entry : *config->Cameras) {
    // 1. The camera record with its defaults.
    auto cam = std::make_shared<api::DeviceCameraConfig>(entry);
    if (!cam->Channel) cam->Channel = "default";
    if (!cam->State) cam->State = "Enabled";
    const std::string chName = *cam->Channel;

    if (std::find(configIDs.begin(), configIDs.end(), cam->ConfigID) != configIDs.end()) {
      std::string line = tutil::Sprintf("Camera refused, ConfigId used by an earlier camera: %s, Ch: %s",
                                        cam->ConfigID.value_or("(none)"), chName);
      if (std::find(driver.refusedCameras.begin(), driver.refusedCameras.end(), line) == driver.refusedCameras.end())
        tutil::Log(line);
      refused.push_back(std::move(line));
      continue;
    }
    configIDs.push_back(cam->ConfigID);

    // 2./3. The channel with the same ConfigID, or a new one.
    SourceSinkPtr ch;
    if (current) {
      for (const SourceSinkPtr& c : *current) {
        CameraConfigPtr old = c ? c->camera.load() : nullptr;
        if (old && old->ConfigID == cam->ConfigID) {
          ch = c;
          break;
        }
      }
    }
    const bool isNew = !ch;
    if (isNew) {
      ch = std::make_shared<SourceSinkLifetimeState>(&driver);
      driver.offlineConfigChanged.store(true);
    }
    next.push_back(ch);

    // 4. Configuration changes: new record, manual triggers, preview.
    CameraConfigPtr previous = ch->camera.load();
    if (isNew || !previous || previous->ConfigTimestamp != cam->ConfigTimestamp) {
      ch->camera.store(cam);
      if (previous && previous->ConfigTimestamp) runManualTriggers(driver, *ch, *cam, *previous->ConfigTimestamp);
      const auto* src = cam->SourceConfig ? &*cam->SourceConfig : nullptr;
      if (src != nullptr && src->ImagePreviewReqAt && tutil::Since(*src->ImagePreviewReqAt) < 1h) {
        Duration interval = PreviewIntervalForMode(src->ImagePreviewMode);
        tutil::Logf("Image preview on: %vs, Ch: %s", std::chrono::duration_cast<std::chrono::seconds>(interval).count(),
                    chName);
        ch->previewCaptureInterval.store(interval);
      } else if (ch->previewCaptureInterval.load() != Duration(0)) {
        ch->previewCaptureInterval.store(Duration(0));
        tutil::Logf("Image preview off, Ch: %s", chName);
      }
    }
    CameraConfigPtr camNow = ch->camera.load();

    // 5. Feed attachment.
    std::optional<std::string> feed = attachedFeed(*camNow);
    if (feed) {
      if (ch->feedID.load() != feed) {
        ch->feedID.store(feed);
        ch->feedID_Stable.store(feed);
        tutil::Logf("Attached to Fid: %s, Ch: %s", *feed, chName);
        driver.offlineConfigChanged.store(true);
      }
    } else {
      ch->RemoveOfflineState();
      ch->feedID.store(std::nullopt);
      if (ch->isRunning.load()) {
        std::optional<std::string> zdid = driver.ZDID();
        if (zdid) {
          tutil::Logln("No feed selected! Set here : ",
                       std::string(buildsettings::kPortalUrl) + "/mystuff?s=devices&q=" + *zdid);
        } else {
          tutil::Logf("No feed selected, Ch: %s", chName);
        }
      }
    }

    // 6. Channels that must not capture while offline.
    const std::string mode = OfflineCaptureModeOf(camNow.get());
    if (mode == "NoCapture") {
      ch->RemoveOfflineState();
      if (offline) {
        ch->feedCaptureInterval.store(Duration(0));
        if (detailed) tutil::Logf("Camera offline capture disabled, Ch: %s", chName);
        continue;
      }
    }

    // 7. Nothing to query for a disabled or detached channel.
    std::optional<std::string> feedID = ch->feedID.load();
    if ((camNow->State && *camNow->State == "Disabled") || !feedID) continue;

    // 8./9. The feed's capture request, or the cached one.
    std::string tag = ch->GetQueryETag(true);
    api::CallResult<api::FeedInfo> res = queryFeed(driver, *feedID, tag);
    api::FeedInfo feedInfo;
    if (res.Ok()) {
      feedInfo = std::move(res.Result);
    } else {
      tutil::Logf("Query feed error, Ch: %s, Err: %s", chName, res.Err->Text());
      std::optional<api::FeedInfo> cached;
      if (allowOffline) cached = FindOfflineFeedInfo(driver, *ch);
      if (!cached) {
        tutil::Logf("Offline, no feed config. Fid: %s, Ch: %s", *feedID, chName);
        return false;
      }
      feedInfo = std::move(*cached);
      tutil::Logf("Offline, feed config. Mode: %s, %s, Fid: %s, Ch: %s", mode, feedInfo.GetOfflineStateMsg(), *feedID,
                  chName);
    }

    // 10./11. Feeds that take no frames.
    if (!feedStateCaptures(feedInfo)) {
      clearSchedule(*ch);
      if (detailed) tutil::Logf("Feed capture disabled, Ch: %s", chName);
      ch->RemoveOfflineState();
      continue;
    }
    const api::ImageCaptureRequestInstance* first = firstImageRequest(feedInfo);
    if (first == nullptr) {
      clearSchedule(*ch);
      if (detailed) tutil::Logf("Feed has no requests, Ch: %s", chName);
      ch->RemoveOfflineState();
      continue;
    }

    // 12. The request to follow (offline: the offline rules).
    api::ImageCaptureRequestInstance req = *first;
    if (offline && allowOffline) {
      // "Unchanged" answers the offered tag: the schedule in the cache still holds.
      if (req.OfflineInstances && req.OfflineInstances->State == "Unchanged") {
        std::optional<api::FeedInfo> cached = FindOfflineFeedInfo(driver, *ch);
        const api::ImageCaptureRequestInstance* held = cached ? firstImageRequest(*cached) : nullptr;
        if (held != nullptr && held->OfflineInstances) req.OfflineInstances = held->OfflineInstances;
      }
      ApplyOfflineRequest(req, mode, detailed, chName);
    }

    // 13. Interval and offset.
    Duration interval(0), offset(0);
    if (req.IsActive.value_or(false)) {
      if (req.AcceptInterval) {
        interval = parseDuration(req.AcceptInterval);
        offset = parseDuration(req.AcceptIntervalOffset);
      } else if (detailed) {
        tutil::Logf("Request disabled, Ch: %s", chName);
      }
    } else if (detailed) {
      tutil::Logf("Request not active, Ch: %s", chName);
    }

    // 14. Interval (a negative one disables capture like 0 and is stored as 0).
    if (interval < Duration(0)) interval = Duration(0);
    if (interval != ch->feedCaptureInterval.load()) {
      if (interval == Duration(0)) {
        tutil::Logf("Set, FI: %s, Ch: %s", "disabled", chName);
      } else {
        tutil::Logf("Set, FI: %s, Ch: %s", interval, chName);
      }
      ch->feedCaptureInterval.store(interval);
    }
    const Duration storedInterval = ch->feedCaptureInterval.load();

    // 15. Offset, limited to half the interval either way. The limited value is compared, so an
    // offset the service keeps sending beyond the limit is not set (and logged) again each cycle.
    Duration clamped = ClampOffset(offset, storedInterval);
    if (clamped != ch->feedCaptureIntervalOffset.load()) {
      ch->feedCaptureIntervalOffset.store(clamped);
      tutil::Logf("Set, FIOffset: %s, Ch: %s", clamped, chName);
    }

    // 16. The last frame the feed holds.
    if (req.ImageRequest && req.ImageRequest->ResponseTiming && req.ImageRequest->ResponseTiming->LastAtSourceAt) {
      Time lastAt = *req.ImageRequest->ResponseTiming->LastAtSourceAt;
      if (lastAt > ch->lastFrameAt.load()) {
        ch->lastFrameAt.store(lastAt);
        tutil::Logf("Set, LastFrm: %s, Ch: %s", tutil::FormatRFC3339(lastAt), chName);
      }
    }

    // 17. Summary line.
    if (detailed) {
      tutil::Logf("Fid: %s.., FI: %s, LF: %s, OM: %s, Ch: %s", feedID->substr(0, 10), ch->feedCaptureInterval.load(),
                  tutil::FmtTimeForLog(ch->lastFrameAt.load()), mode, chName);
    }

    // 18. Keep the feed's offline schedule for later offline cycles.
    if (cycle.online) ch->SetOfflineState(&feedInfo);
  }

  driver.refusedCameras = std::move(refused);
  driver.SetSourceSinks(std::move(next));
  return true;
}

}  // namespace zddriver
