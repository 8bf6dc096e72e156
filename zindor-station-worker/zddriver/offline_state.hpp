// Offline operation: the offline cache kept in zs.config, and the rules that turn a feed's capture
// request into the one to follow while the service cannot be reached. Everything here runs on the
// query task; the cache has its own lock for the readers of other tasks.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tutil/thread_annotations.hpp"
#include "zddriver/source_sink_state.hpp"
#include "zddriver/zsconfig.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

struct DeviceLifetimeState;

// The camera's offline capture mode: ContentConfig.OfflineCaptureMode, "FeedSchedule" when absent.
std::string OfflineCaptureModeOf(const zindorapisv2::DeviceCameraConfig* camera);

// The station file's offline cache ("offlineConfig"): the last ping answer that carried a Device
// and the feed information of the feeds the channels follow, for the cycles while the service
// cannot be reached. The driver owns it; the station file takes a copy when it is written.
class OfflineCache {
 public:
  OfflineCache() = default;
  OfflineCache(const OfflineCache&) = delete;
  OfflineCache& operator=(const OfflineCache&) = delete;

  // Whether the cache may stand in for the service (from the station file's load on).
  bool Allowed() const { return allowed_.load(); }
  void SetAllowed(bool allowed) { allowed_.store(allowed); }
  // Whether the cache or what the channels follow changed since the station file last took it in.
  bool Changed() const { return changed_.load(); }
  void MarkChanged() { changed_.store(true); }
  void ClearChanged() { changed_.store(false); }

  // The cache as the station file holds it (at load).
  void Restore(std::optional<OfflineConfig> loaded) ZS_EXCLUDES(mu_);
  // A copy of the whole cache (for the station file).
  std::optional<OfflineConfig> Snapshot() const ZS_EXCLUDES(mu_);
  // A ping reached the service: the cache starts (with an empty feed list) if there is none, and
  // an answer with a Device replaces the cached one (changed when none was cached).
  void NoteOnlinePing(const zindorapisv2::DevicePingResponse& answer) ZS_EXCLUDES(mu_);
  // The cached ping answer, when there is one.
  std::optional<zindorapisv2::DevicePingResponse> CachedPing() const ZS_EXCLUDES(mu_);
  // Whether the cache holds a feed list (empty or not).
  bool HasFeedList() const ZS_EXCLUDES(mu_);
  // Stores, replaces or (feedInfo null) removes the cached feed information of a feed; true when
  // an entry was added or removed, or replaced by one that an offline cycle follows differently
  // (a replacement that differs only in frame timing or query times is kept without a change).
  bool SetFeedInfo(const std::string& feedID, const zindorapisv2::FeedInfo* feedInfo) ZS_EXCLUDES(mu_);
  // Keeps only the cached entries of the listed feeds; true (changed, and logged) when entries were
  // removed.
  bool Cleanup(const std::vector<std::string>& feedIDs) ZS_EXCLUDES(mu_);
  // A copy of the cached feed information of the feed, when the cache holds one.
  std::optional<zindorapisv2::FeedInfo> FindFeedInfo(const std::string& feedID) const ZS_EXCLUDES(mu_);

 private:
  mutable std::mutex mu_;
  std::optional<OfflineConfig> config_ ZS_GUARDED_BY(mu_);
  std::atomic<bool> changed_{false};
  std::atomic<bool> allowed_{false};
};

// The stable feed identifiers, each once in list order, of the channels that hold an offline tag,
// would ask for a schedule now, or follow the feed information the cache holds for them (also
// one stored in this very cycle): what OfflineCache::Cleanup keeps after an online cycle.
std::vector<std::string> OfflineFeedIDsInUse(const SourceSinkList& channels);

// A copy of the cached feed information of the channel's feed, when the cache holds one.
std::optional<zindorapisv2::FeedInfo> FindOfflineFeedInfo(DeviceLifetimeState& driver,
                                                          const SourceSinkLifetimeState& channel);

// Turns a copy of the feed's first image request into the one to follow offline: always-on modes
// capture at their fixed interval; other modes follow the feed's offline schedule (windows and
// instances), with "now" moved into the schedule's first month once the schedule has run out.
void ApplyOfflineRequest(zindorapisv2::ImageCaptureRequestInstance& request, const std::string& offlineCaptureMode,
                         bool detailedLog, const std::string& channelLabel);

}  // namespace zddriver
