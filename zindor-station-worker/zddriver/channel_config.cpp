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
#include "zddriver/storage.hpp"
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
  FeedClientPtr client = driver.clients.FeedWithAuth();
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
  tutil::StopSignalPtr stop = driver.run.StopSignal();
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

namespace {

// What one configuration cycle applies each camera record with.
struct ApplyPass {
  DeviceLifetimeState& driver;
  bool detailed;      // log the per-channel details
  bool online;        // the service answered this cycle
  bool allowOffline;  // the cached feed configuration may stand in for the service
};

// How applying one camera record ended.
enum class CameraApplied {
  Done,
  NoFeedConfig,  // neither the service nor the cache gave the feed's configuration
};

// The camera record with its defaults.
std::shared_ptr<api::DeviceCameraConfig> withDefaults(const api::DeviceCameraConfig& entry) {
  auto cam = std::make_shared<api::DeviceCameraConfig>(entry);
  if (!cam->Channel) cam->Channel = "default";
  if (!cam->State) cam->State = "Enabled";
  return cam;
}

// A camera whose ConfigId an earlier one already has: logged once while it stays refused.
void refuseCamera(DeviceLifetimeState& driver, const api::DeviceCameraConfig& cam, std::vector<std::string>& refused) {
  std::string line = tutil::Sprintf("Camera refused, ConfigId used by an earlier camera: %s, Ch: %s",
                                    cam.ConfigID.value_or("(none)"), *cam.Channel);
  if (!driver.channels.WasRefused(line)) tutil::Log(line);
  refused.push_back(std::move(line));
}

struct ChannelForCamera {
  SourceSinkPtr channel;
  bool isNew = false;
};

// The channel with the same ConfigID, or a new one.
ChannelForCamera channelFor(DeviceLifetimeState& driver, const SourceSinkListPtr& current,
                            const std::optional<std::string>& configID) {
  if (current) {
    for (const SourceSinkPtr& c : *current) {
      CameraConfigPtr old = c ? c->camera.load() : nullptr;
      if (old && old->ConfigID == configID) return {c, false};
    }
  }
  driver.offline.MarkChanged();
  return {std::make_shared<SourceSinkLifetimeState>(&driver), true};
}

// Preview on while a request of the last hour asks for it, off otherwise.
void applyPreview(SourceSinkLifetimeState& ch, const api::DeviceCameraConfig& cam, const std::string& chName) {
  const auto* src = cam.SourceConfig ? &*cam.SourceConfig : nullptr;
  if (src != nullptr && src->ImagePreviewReqAt && tutil::Since(*src->ImagePreviewReqAt) < 1h) {
    Duration interval = PreviewIntervalForMode(src->ImagePreviewMode);
    tutil::Logf("Image preview on: %vs, Ch: %s", std::chrono::duration_cast<std::chrono::seconds>(interval).count(),
                chName);
    ch.previewCaptureInterval.store(interval);
  } else if (ch.previewCaptureInterval.load() != Duration(0)) {
    ch.previewCaptureInterval.store(Duration(0));
    tutil::Logf("Image preview off, Ch: %s", chName);
  }
}

// A changed record: stored, with its manual triggers and preview request.
void applyChangedRecord(DeviceLifetimeState& driver, ChannelForCamera& found, const CameraConfigPtr& cam,
                        const std::string& chName) {
  SourceSinkLifetimeState& ch = *found.channel;
  CameraConfigPtr previous = ch.camera.load();
  if (!found.isNew && previous && previous->ConfigTimestamp == cam->ConfigTimestamp) return;
  ch.camera.store(cam);
  if (previous && previous->ConfigTimestamp) runManualTriggers(driver, ch, *cam, *previous->ConfigTimestamp);
  applyPreview(ch, *cam, chName);
}

void logNoFeedSelected(DeviceLifetimeState& driver, const std::string& chName) {
  std::optional<std::string> zdid = driver.store.ZDID();
  if (zdid) {
    tutil::LogWarnln("No feed selected! Set here : ", std::string(buildsettings::kPortalUrl) + "/mystuff?s=devices&q=" + *zdid);
  } else {
    tutil::LogWarnf("No feed selected, Ch: %s", chName);
  }
}

void applyFeedAttachment(DeviceLifetimeState& driver, SourceSinkLifetimeState& ch, const api::DeviceCameraConfig& cam,
                         const std::string& chName) {
  std::optional<std::string> feed = attachedFeed(cam);
  if (feed) {
    if (ch.feedID.load() != feed) {
      ch.feedID.store(feed);
      ch.feedID_Stable.store(feed);
      tutil::Logf("Attached to Fid: %s, Ch: %s", *feed, chName);
      driver.offline.MarkChanged();
    }
    return;
  }
  ch.RemoveOfflineState();
  ch.feedID.store(std::nullopt);
  if (ch.isRunning.load()) logNoFeedSelected(driver, chName);
}

// Channels whose offline mode is "NoCapture" keep no offline state and, while offline, do not
// capture; true when the channel is done with for this cycle.
bool stoppedForOffline(const ApplyPass& pass, SourceSinkLifetimeState& ch, const std::string& mode,
                       const std::string& chName) {
  if (mode != "NoCapture") return false;
  ch.RemoveOfflineState();
  if (pass.online) return false;
  ch.feedCaptureInterval.store(Duration(0));
  if (pass.detailed) tutil::Logf("Camera offline capture disabled, Ch: %s", chName);
  return true;
}

bool isDisabled(const api::DeviceCameraConfig& cam) { return cam.State && *cam.State == "Disabled"; }

// The feed's capture configuration from the service, or the cached one when the service cannot
// be asked and the cache may stand in.
std::optional<api::FeedInfo> currentFeedInfo(const ApplyPass& pass, SourceSinkLifetimeState& ch,
                                             const std::string& feedID, const std::string& mode,
                                             const std::string& chName) {
  std::string tag = ch.GetQueryETag(true);
  api::CallResult<api::FeedInfo> res = queryFeed(pass.driver, feedID, tag);
  if (res.Ok()) return std::move(res.Result);
  tutil::LogErrorf("Query feed error, Ch: %s, Err: %s", chName, res.Err->Text());
  std::optional<api::FeedInfo> cached;
  if (pass.allowOffline) cached = FindOfflineFeedInfo(pass.driver, ch);
  if (!cached) {
    tutil::LogWarnf("Offline, no feed config. Fid: %s, Ch: %s", feedID, chName);
    return std::nullopt;
  }
  tutil::Logf("Offline, feed config. Mode: %s, %s, Fid: %s, Ch: %s", mode, cached->GetOfflineStateMsg(), feedID,
              chName);
  return cached;
}

// The feed's first image request when the feed takes frames; otherwise the channel's schedule
// is cleared and there is none.
const api::ImageCaptureRequestInstance* captureRequest(const ApplyPass& pass, SourceSinkLifetimeState& ch,
                                                       const api::FeedInfo& feedInfo, const std::string& chName) {
  if (!feedStateCaptures(feedInfo)) {
    clearSchedule(ch);
    if (pass.detailed) tutil::Logf("Feed capture disabled, Ch: %s", chName);
    ch.RemoveOfflineState();
    return nullptr;
  }
  const api::ImageCaptureRequestInstance* first = firstImageRequest(feedInfo);
  if (first == nullptr) {
    clearSchedule(ch);
    if (pass.detailed) tutil::Logf("Feed has no requests, Ch: %s", chName);
    ch.RemoveOfflineState();
  }
  return first;
}

// The request to follow: the feed's, under the offline rules while offline.
api::ImageCaptureRequestInstance requestToFollow(const ApplyPass& pass, SourceSinkLifetimeState& ch,
                                                 const api::ImageCaptureRequestInstance& first,
                                                 const std::string& mode, const std::string& chName) {
  api::ImageCaptureRequestInstance req = first;
  if (pass.online || !pass.allowOffline) return req;
  // "Unchanged" answers the offered tag: the schedule in the cache still holds.
  if (req.OfflineInstances && req.OfflineInstances->State == "Unchanged") {
    std::optional<api::FeedInfo> cached = FindOfflineFeedInfo(pass.driver, ch);
    const api::ImageCaptureRequestInstance* held = cached ? firstImageRequest(*cached) : nullptr;
    if (held != nullptr && held->OfflineInstances) req.OfflineInstances = held->OfflineInstances;
  }
  ApplyOfflineRequest(req, mode, pass.detailed, chName);
  return req;
}

struct CaptureSchedule {
  Duration interval{0};
  Duration offset{0};
};

// The interval and offset an active request with an accept interval asks for; none otherwise.
CaptureSchedule requestedSchedule(const api::ImageCaptureRequestInstance& req, bool detailed,
                                  const std::string& chName) {
  CaptureSchedule wanted;
  if (req.IsActive.value_or(false)) {
    if (req.AcceptInterval) {
      wanted.interval = parseDuration(req.AcceptInterval);
      wanted.offset = parseDuration(req.AcceptIntervalOffset);
    } else if (detailed) {
      tutil::Logf("Request disabled, Ch: %s", chName);
    }
  } else if (detailed) {
    tutil::Logf("Request not active, Ch: %s", chName);
  }
  return wanted;
}

// A negative interval disables capture like 0 and is stored as 0.
void applyInterval(SourceSinkLifetimeState& ch, Duration interval, const std::string& chName) {
  if (interval < Duration(0)) interval = Duration(0);
  if (interval == ch.feedCaptureInterval.load()) return;
  if (interval == Duration(0)) {
    tutil::Logf("Set, FI: %s, Ch: %s", "disabled", chName);
  } else {
    tutil::Logf("Set, FI: %s, Ch: %s", interval, chName);
  }
  ch.feedCaptureInterval.store(interval);
}

// The offset, limited to half the stored interval either way. The limited value is compared, so
// an offset the service keeps sending beyond the limit is not set (and logged) again each cycle.
void applyOffset(SourceSinkLifetimeState& ch, Duration offset, const std::string& chName) {
  Duration clamped = ClampOffset(offset, ch.feedCaptureInterval.load());
  if (clamped == ch.feedCaptureIntervalOffset.load()) return;
  ch.feedCaptureIntervalOffset.store(clamped);
  tutil::Logf("Set, FIOffset: %s, Ch: %s", clamped, chName);
}

// The last frame the feed holds, when it is later than the one the channel knows.
void applyLastFrame(SourceSinkLifetimeState& ch, const api::ImageCaptureRequestInstance& req,
                    const std::string& chName) {
  if (!req.ImageRequest || !req.ImageRequest->ResponseTiming || !req.ImageRequest->ResponseTiming->LastAtSourceAt)
    return;
  Time lastAt = *req.ImageRequest->ResponseTiming->LastAtSourceAt;
  if (lastAt <= ch.lastFrameAt.load()) return;
  // Frames stamped ahead of this clock (it stepped back since they were taken) are no anchor for
  // the schedule: the channel would wait until the clock passes them.
  if (lastAt > Device_GetNowTimeUTC()) return;
  ch.lastFrameAt.store(lastAt);
  tutil::Logf("Set, LastFrm: %s, Ch: %s", tutil::FormatRFC3339(lastAt), chName);
}

void logSchedule(SourceSinkLifetimeState& ch, const std::string& feedID, const std::string& mode,
                 const std::string& chName) {
  tutil::Logf("Fid: %s.., FI: %s, LF: %s, OM: %s, Ch: %s", feedID.substr(0, 10), ch.feedCaptureInterval.load(),
              tutil::FmtTimeForLog(ch.lastFrameAt.load()), mode, chName);
}

// The channel's feed attachment and capture schedule from its (stored) record and its feed.
CameraApplied applyFeedSchedule(const ApplyPass& pass, SourceSinkLifetimeState& ch, const std::string& chName) {
  CameraConfigPtr cam = ch.camera.load();
  applyFeedAttachment(pass.driver, ch, *cam, chName);

  const std::string mode = OfflineCaptureModeOf(cam.get());
  if (stoppedForOffline(pass, ch, mode, chName)) return CameraApplied::Done;

  // Nothing to query for a disabled or detached channel.
  std::optional<std::string> feedID = ch.feedID.load();
  if (isDisabled(*cam) || !feedID) return CameraApplied::Done;

  std::optional<api::FeedInfo> feedInfo = currentFeedInfo(pass, ch, *feedID, mode, chName);
  if (!feedInfo) return CameraApplied::NoFeedConfig;
  const api::ImageCaptureRequestInstance* first = captureRequest(pass, ch, *feedInfo, chName);
  if (first == nullptr) return CameraApplied::Done;

  const api::ImageCaptureRequestInstance req = requestToFollow(pass, ch, *first, mode, chName);
  const CaptureSchedule wanted = requestedSchedule(req, pass.detailed, chName);
  applyInterval(ch, wanted.interval, chName);
  applyOffset(ch, wanted.offset, chName);
  applyLastFrame(ch, req, chName);
  if (pass.detailed) logSchedule(ch, *feedID, mode, chName);

  // Keep the feed's offline schedule for later offline cycles.
  if (pass.online) ch.SetOfflineState(&*feedInfo);
  return CameraApplied::Done;
}

}  // namespace

bool ApplyCameraConfig(DeviceLifetimeState& driver, const api::ZindorStationConfig* config, CameraApplyCycle cycle) {
  const ApplyPass pass{driver, cycle.detailedLog, cycle.online, driver.offline.Allowed()};
  SourceSinkListPtr current = driver.channels.List();
  SourceSinkList next;

  if (config == nullptr || !config->Cameras || config->Cameras->empty()) {
    if (pass.detailed) tutil::Log("No camera config.");
    driver.channels.KeepRefused({});
    driver.channels.Replace(std::move(next));
    return true;
  }

  // ConfigId is a channel's identity: a second camera with the same one (an absent one counts as
  // one value) would share the first one's channel and flip it between the two every cycle.
  std::vector<std::optional<std::string>> configIDs;
  std::vector<std::string> refused;
  for (const api::DeviceCameraConfig& entry : *config->Cameras) {
    auto cam = withDefaults(entry);
    const std::string chName = *cam->Channel;
    if (std::find(configIDs.begin(), configIDs.end(), cam->ConfigID) != configIDs.end()) {
      refuseCamera(driver, *cam, refused);
      continue;
    }
    configIDs.push_back(cam->ConfigID);

    ChannelForCamera found = channelFor(driver, current, cam->ConfigID);
    next.push_back(found.channel);
    applyChangedRecord(driver, found, cam, chName);
    if (applyFeedSchedule(pass, *found.channel, chName) == CameraApplied::NoFeedConfig) return false;
  }

  driver.channels.KeepRefused(std::move(refused));
  RemoveFrameTemporariesOfNewFolders(driver, next);
  driver.channels.Replace(std::move(next));
  return true;
}

}  // namespace zddriver
