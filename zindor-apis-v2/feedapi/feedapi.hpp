// Feed operations of the cloud service: feed query and frame upload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zindor-apis-v2/client/client.hpp"

namespace zindorapisv2 {

inline constexpr std::string_view kFeedAPIClientName = "zindorapisv2.FeedAPIClient";

// Parameters of FrameSet after the frame bytes, in call order, with their query keys. Texts are
// sent when not empty, optional values when present; IsHistoricalForced is sent as "true" when
// set and left out otherwise.
struct FrameSetParams {
  std::string PublicApiKey;                 // "publicApiKey"
  std::string FeedId;                       // "feedId"
  std::string Zdchannel;                    // "zdchannel"
  std::string FrameTime;                    // "frameTime"
  std::string BroadcastKey;                 // "broadcastKey"
  std::string PrivateApiKey;                // "privateApiKey"
  std::string ApiKey;                       // "apiKey"
  std::optional<int32_t> QualityRequested;  // "frameSetControlOptions.quality_Requested"
  std::optional<double> IntervalRequested;  // "frameSetControlOptions.interval_Requested"
  std::string CaptureDeviceManufacturer;    // "frameSetControlOptions.captureDevice_Manufacturer"
  std::string CaptureDeviceName;            // "frameSetControlOptions.captureDevice_Name"
  std::string CaptureDeviceType;            // "frameSetControlOptions.captureDevice_Type"
  std::string CaptureDeviceDescription;     // "frameSetControlOptions.captureDevice_Description"
  bool IsHistoricalForced = false;          // "frameSetControlOptions.PayloadOptions_IsHistoricalForced"
};

// A BaseClient with the feed operations. A small value: copy it freely; see client.hpp.
struct FeedAPIClient : BaseClient {
  // GET "/api/v2/feed-get". Query keys "accessKey", "feedInfoType",
  // "offlineCaptureRequestIfNotMatchingETag" (when not empty) and "feedId" (always, also when
  // empty). Accepts 200; Result decoded from the answer.
  CallResult<FeedInfo> FeedInfoGet(std::string_view feedId, std::string_view feedInfoType,
                                   std::string_view offlineCaptureRequestIfNotMatchingETag, std::string_view accessKey,
                                   tutil::Duration deadline, const tutil::StopSignal* stop = nullptr) const;

  // POST "/api/v2/frame-set": multipart form with the file part "frameData" (image/jpeg) and the
  // query keys of params. Accepts 200 only (204 is a failure); Result decoded from the answer.
  CallResult<FrameSetResult> FrameSet(std::string_view frameData, const FrameSetParams& params,
                                      tutil::Duration deadline, const tutil::StopSignal* stop = nullptr) const;
};

FeedAPIClient NewFeedAPIClientWithBaseURI(std::string baseURI);

}  // namespace zindorapisv2
