#include "zddriver/offline_state.hpp"

#include <algorithm>
#include <mutex>

#include "tutil/clock.hpp"
#include "tutil/duration.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"

namespace zddriver {

namespace api = zindorapisv2;
using tutil::Duration;
using tutil::Time;
using namespace std::chrono_literals;

namespace {

// The result points into fi, so it is valid only while fi lives and its list is unchanged. Null
// when a level is missing or the list is empty.
const api::ImageCaptureRequestInstance* firstImageRequest(const api::FeedInfo& fi) {
  if (!fi.Feed || !fi.Feed->Requests || !fi.Feed->Requests->RequestInstancesImage) return nullptr;
  const auto& list = *fi.Feed->Requests->RequestInstancesImage;
  return list.empty() ? nullptr : &list.front();
}

bool allowOffline(const SourceSinkLifetimeState& ch) { return ch.state != nullptr && ch.state->offline.Allowed(); }

// Whether two feed informations differ in what an offline cycle follows: the feed's state and
// the first image request's activity, interval, offset and offline schedule. Every answer also
// carries the feed's latest frame timing and the service's query times, which move with each
// upload; a replacement that differs only there rides along with the next write of zs.config.
bool offlineUseDiffers(const api::FeedInfo& a, const api::FeedInfo& b) {
  // A missing Feed becomes an empty value, so it differs from a feed in whatever state.
  auto state = [](const api::FeedInfo& fi) { return fi.Feed ? std::optional(fi.Feed->FeedState) : std::nullopt; };
  if (state(a) != state(b)) return true;
  const api::ImageCaptureRequestInstance* ra = firstImageRequest(a);
  const api::ImageCaptureRequestInstance* rb = firstImageRequest(b);
  // Gaining or losing the first request is a difference; when both lack one, only the feed state
  // compared above counts.
  if ((ra == nullptr) != (rb == nullptr)) return true;
  if (ra == nullptr) return false;
  return ra->IsActive != rb->IsActive || ra->AcceptInterval != rb->AcceptInterval ||
         ra->AcceptIntervalOffset != rb->AcceptIntervalOffset || ra->OfflineInstances != rb->OfflineInstances;
}

}  // namespace

// ---- channel methods ----

std::string SourceSinkLifetimeState::OfflineCaptureMode() const {
  // Holding the shared pointer keeps the camera configuration alive while its raw pointer is used,
  // even if the query task replaces it.
  CameraConfigPtr cam = camera.load();
  return OfflineCaptureModeOf(cam.get());
}

std::string OfflineCaptureModeOf(const api::DeviceCameraConfig* camera) {
  if (camera != nullptr && camera->ContentConfig && camera->ContentConfig->OfflineCaptureMode)
    return *camera->ContentConfig->OfflineCaptureMode;
  return "FeedSchedule";
}

std::string SourceSinkLifetimeState::GetQueryETag(bool markRequested) {
  if (!allowOffline(*this) || OfflineCaptureMode() == "NoCapture") return "";
  OptText tag = offlineStateETag.load();
  Duration since = tutil::Since(offlineStateRequestedAt.load());
  if (tag) {
    // A schedule is held: offer its tag every 10 minutes.
    if (since > 10min) {
      if (markRequested) offlineStateRequestedAt.store(tutil::MonoNow());
      return *tag;
    }
    return "";
  }
  // No schedule yet: ask for one at most once a minute.
  if (since >= 60s) {
    if (markRequested) {
      offlineStateRequestedAt.store(tutil::MonoNow());
      tutil::Logf("Offline, query feed config, Fid: %s, Ch: %s", feedIDLabel(), cameraChannelLabel());
    }
    return "*";
  }
  return "";
}

void SourceSinkLifetimeState::SetOfflineState(const api::FeedInfo* feedInfo) {
  if (!allowOffline(*this) || feedInfo == nullptr) return;
  const api::ImageCaptureRequestInstance* req = firstImageRequest(*feedInfo);
  if (req == nullptr || !req->OfflineInstances) return;
  const api::ImageCaptureRequestInstancesOffline& off = *req->OfflineInstances;
  const bool unchanged = off.State && *off.State == "Unchanged";
  if (!unchanged) {
    if (off.State && *off.State == "Disabled") offlineStateETag.store(std::nullopt);
    else offlineStateETag.store(off.ETag);
  }
  std::string summary;
  if (unchanged) {
    summary = ", unchanged";
  } else {
    std::string fid = (feedInfo->Feed && feedInfo->Feed->ID) ? *feedInfo->Feed->ID : "";
    offlineFeedInfoStored.store(!fid.empty());
    if (state->offline.SetFeedInfo(fid, feedInfo)) {
      state->offline.MarkChanged();
      summary = ", changed";
    } else {
      summary = ", unchanged";
    }
  }
  if (off.State) summary += ", State: " + *off.State;
  OptText tag = offlineStateETag.load();
  summary += tag ? ", ETag: " + *tag : std::string(", ETag: null");
  if (off.Instances) summary += ", InsC: " + std::to_string(off.Instances->size());
  if (off.Intervals) summary += ", IntC: " + std::to_string(off.Intervals->size());
  tutil::Logf("Offline%s, Fid: %s, Ch: %s", summary, feedIDLabel(), cameraChannelLabel());
}

// Clears only the channel's own marks. The cached entry stays in the configuration until
// CleanupOfflineFeedInfo is called without this feed's ID.
void SourceSinkLifetimeState::RemoveOfflineState() {
  // Must come before the early return, because a disabled schedule has this flag set but no tag.
  offlineFeedInfoStored.store(false);
  if (!offlineStateETag.load()) return;
  tutil::Logf("Offline, remove source config, Fid: %s, Ch: %s", feedIDLabel(), cameraChannelLabel());
  offlineStateETag.store(std::nullopt);
}

// ---- the cache ----

void OfflineCache::Restore(std::optional<OfflineConfig> loaded) {
  std::lock_guard lk(mu_);
  config_ = std::move(loaded);
}

std::optional<OfflineConfig> OfflineCache::Snapshot() const {
  std::lock_guard lk(mu_);
  return config_;
}

void OfflineCache::NoteOnlinePing(const api::DevicePingResponse& answer) {
  std::lock_guard lk(mu_);
  if (!config_) {
    config_.emplace();
    config_->FeedInfoResponses.emplace();
  }
  // Only an answer with a Device replaces the cached one: an answer without it would leave the
  // next outage with nothing to follow.
  if (!answer.Device) return;
  if (!config_->DevicePingResponse) changed_.store(true);
  config_->DevicePingResponse = answer;
  config_->DevicePingResponse->Response.reset();
}

std::optional<api::DevicePingResponse> OfflineCache::CachedPing() const {
  std::lock_guard lk(mu_);
  if (!config_) return std::nullopt;
  return config_->DevicePingResponse;
}

bool OfflineCache::HasFeedList() const {
  std::lock_guard lk(mu_);
  return config_ && config_->FeedInfoResponses;
}

std::optional<api::FeedInfo> OfflineCache::FindFeedInfo(const std::string& feedID) const {
  std::lock_guard lk(mu_);
  if (!config_ || !config_->FeedInfoResponses) return std::nullopt;
  for (const api::FeedInfo& fi : *config_->FeedInfoResponses) {
    if (fi.Feed && fi.Feed->ID && *fi.Feed->ID == feedID) return fi;
  }
  return std::nullopt;
}

bool OfflineCache::SetFeedInfo(const std::string& feedID, const api::FeedInfo* feedInfo) {
  if (feedID.empty()) return false;
  std::lock_guard lk(mu_);
  auto& oc = config_;
  bool noList = !oc || !oc->FeedInfoResponses || oc->FeedInfoResponses->empty();
  if (feedInfo == nullptr && noList) return false;
  if (!oc) oc.emplace();
  if (!oc->FeedInfoResponses) oc->FeedInfoResponses.emplace();
  std::vector<api::FeedInfo> next;
  bool found = false;
  bool changed = false;  // an entry was added, removed, or replaced by one offline cycles follow differently
  for (const api::FeedInfo& fi : *oc->FeedInfoResponses) {
    if (fi.Feed && fi.Feed->ID && *fi.Feed->ID == feedID) {
      found = true;
      if (feedInfo != nullptr) {
        if (offlineUseDiffers(fi, *feedInfo)) changed = true;
        next.push_back(*feedInfo);
      } else {
        changed = true;
      }
      continue;
    }
    next.push_back(fi);
  }
  if (!found && feedInfo != nullptr) {
    next.push_back(*feedInfo);
    changed = true;
  }
  oc->FeedInfoResponses = std::move(next);
  return changed;
}

bool OfflineCache::Cleanup(const std::vector<std::string>& feedIDs) {
  std::vector<std::string> removed;
  {
    std::lock_guard lk(mu_);
    auto& oc = config_;
    if (!oc || !oc->FeedInfoResponses || oc->FeedInfoResponses->empty()) return false;
    std::vector<api::FeedInfo> kept;
    for (const api::FeedInfo& fi : *oc->FeedInfoResponses) {
      std::string id = (fi.Feed && fi.Feed->ID) ? *fi.Feed->ID : "";
      if (fi.Feed && fi.Feed->ID && std::find(feedIDs.begin(), feedIDs.end(), id) != feedIDs.end()) {
        kept.push_back(fi);
      } else {
        removed.push_back(id);
      }
    }
    if (kept.size() >= oc->FeedInfoResponses->size()) return false;
    oc->FeedInfoResponses = std::move(kept);
  }
  changed_.store(true);
  std::string list = "[";
  for (size_t i = 0; i < removed.size(); i++) {
    if (i > 0) list += " ";
    list += removed[i];
  }
  list += "]";
  tutil::Logf("Offline, remove feed config, Fids: %s", list);
  return true;
}

// Collects the feeds whose cached entries are worth keeping, each ID once, in the form
// CleanupOfflineFeedInfo expects.
std::vector<std::string> OfflineFeedIDsInUse(const SourceSinkList& channels) {
  std::vector<std::string> ids;
  for (const SourceSinkPtr& ch : channels) {
    if (!ch) continue;
    // A channel counts when it holds a tag, has stored an entry, or is due to ask for a schedule
    // now. The look ahead passes false so that it does not use up the channel's next request.
    if (!ch->offlineStateETag.load() && !ch->offlineFeedInfoStored.load() && ch->GetQueryETag(false).empty()) continue;
    OptText id = ch->feedID_Stable.load();
    if (!id) continue;
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

std::optional<api::FeedInfo> FindOfflineFeedInfo(DeviceLifetimeState& driver, const SourceSinkLifetimeState& channel) {
  OptText fid = channel.feedID.load();
  if (!fid) return std::nullopt;
  return driver.offline.FindFeedInfo(*fid);
}

void ApplyOfflineRequest(api::ImageCaptureRequestInstance& request, const std::string& mode, bool detailedLog,
                         const std::string& channelLabel) {
  // An offline schedule that is off is expressed by the interval "PT0S" at the end, not by this
  // flag.
  request.IsActive = true;
  static const std::pair<const char*, const char*> kAlwaysOn[] = {
      {"AlwaysOn1Min", "PT1M"}, {"AlwaysOn5Min", "PT5M"}, {"AlwaysOn10Min", "PT10M"}, {"AlwaysOn1Hour", "PT1H"}};
  // A fixed mode overrides the feed's schedule: "AlwaysOn5Min" sets "PT5M" and returns, leaving
  // the offset untouched.
  for (const auto& [name, interval] : kAlwaysOn) {
    if (mode == name) {
      request.AcceptInterval = std::string(interval);
      return;
    }
  }
  if (!request.OfflineInstances || (request.OfflineInstances->State && *request.OfflineInstances->State == "Disabled")) {
    if (detailedLog) tutil::Logf("Offline mode, offline operation disabled by feed. Ch: %s", channelLabel);
    return;
  }
  const api::ImageCaptureRequestInstancesOffline& off = *request.OfflineInstances;
  Time now = tutil::Now();
  if (off.Intervals && !off.Intervals->empty()) {
    const auto& intervals = *off.Intervals;
    const auto& last = intervals.back();
    // Only the last window is checked, so the list is expected in time order. A last window
    // without an end never runs out.
    if (last.EndAt && *last.EndAt < now) {
      // The schedule has run out: look the current day and time up in its first month.
      tutil::CivilTime first = tutil::ToCivilUTC(intervals.front().StartAt.value_or(Time{}));
      tutil::CivilTime cur = tutil::ToCivilUTC(now);
      // Limits the day to the length of the first month: on the 31st at 14:00, with a first month
      // of 28 days, the lookup uses the 28th at 14:00.
      int day = std::min(cur.day, tutil::DaysIn(first.month, first.year));
      now = tutil::FromCivilUTC(first.year, first.month, day, cur.hour, cur.minute, cur.second);
    }
    for (const auto& iv : intervals) {
      Time start = iv.StartAt.value_or(Time{});
      // The start and the end are both excluded. For a window from 08:00 to 09:00, 08:00:01
      // matches but exactly 08:00 and 09:00 do not. A missing end leaves the window open, and the
      // first match wins.
      if (!(now > start)) continue;
      if (iv.EndAt && !(now < *iv.EndAt)) continue;
      // A window that points at a missing instance does not count.
      if (!iv.Instance || *iv.Instance < 0 || !off.Instances ||
          static_cast<size_t>(*iv.Instance) >= off.Instances->size())
        continue;
      const auto& inst = (*off.Instances)[static_cast<size_t>(*iv.Instance)];
      // Interval and offset are taken from the same instance, so the offset always belongs to the
      // interval it shifts.
      request.AcceptInterval = inst.AcceptInterval;
      request.AcceptIntervalOffset = inst.AcceptIntervalOffset;
      if (detailedLog) tutil::Logf("Offline mode, schedule on. Ch: %s", channelLabel);
      return;
    }
  }
  // Reached when there are no windows or none covers the current time; without this the request
  // would keep the interval from the cached answer.
  request.AcceptInterval = std::string("PT0S");
  if (detailedLog) tutil::Logf("Offline mode, schedule off. Ch: %s", channelLabel);
}

}  // namespace zddriver
