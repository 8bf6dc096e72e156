// Offline operation: the feed part of the offline cache kept in zs.config, and the rules that
// turn a feed's capture request into the one to follow while the service cannot be reached.
// Everything here runs on the query task; the cached feed list is guarded by the driver's
// offlineStateLock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zddriver/source_sink_state.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

struct DeviceLifetimeState;

// The camera's offline capture mode: ContentConfig.OfflineCaptureMode, "FeedSchedule" when absent.
std::string OfflineCaptureModeOf(const zindorapisv2::DeviceCameraConfig* camera);

// DeviceLifetimeState::SetOfflineFeedInfo and DeviceLifetimeState::CleanupOfflineFeedInfo are
// defined in offline_state.cpp as well.

// The stable feed identifiers, each once in list order, of the channels that hold an offline tag,
// would ask for a schedule now, or follow the feed information the cache holds for them (also
// one stored in this very cycle): what CleanupOfflineFeedInfo keeps after an online cycle.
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
