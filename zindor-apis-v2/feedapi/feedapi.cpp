/*
 * Builds the feed query and the frame upload as pipeline::Operation values and runs both through
 * RunForRecord, which sends them and decodes the JSON answer into the result record. Parameters
 * travel in the query string; the frame bytes alone form the upload's body. Optional inputs are
 * dropped here, before the URL is built.
 */
#include "zindor-apis-v2/feedapi/feedapi.hpp"

namespace zindorapisv2 {

FeedAPIClient NewFeedAPIClientWithBaseURI(std::string baseURI) {
  FeedAPIClient c;
  static_cast<BaseClient&>(c) = NewWithBaseURI(std::move(baseURI));
  return c;
}

CallResult<FeedInfo> FeedAPIClient::FeedInfoGet(std::string_view feedId, std::string_view feedInfoType,
                                                std::string_view offlineCaptureRequestIfNotMatchingETag,
                                                std::string_view accessKey, tutil::Duration deadline,
                                                const tutil::StopSignal* stop) const {
  // The empty braces stand for query, jsonBody and frameData in that order, so this GET has
  // neither kind of body.
  pipeline::Operation op{kFeedAPIClientName, "FeedInfoGet", "GET", "/api/v2/feed-get", {}, {}, {}, {200}};
  if (!accessKey.empty()) op.query.emplace_back("accessKey", std::string(accessKey));
  op.query.emplace_back("feedId", std::string(feedId));
  if (!feedInfoType.empty()) op.query.emplace_back("feedInfoType", std::string(feedInfoType));
  if (!offlineCaptureRequestIfNotMatchingETag.empty())
    op.query.emplace_back("offlineCaptureRequestIfNotMatchingETag", std::string(offlineCaptureRequestIfNotMatchingETag));
  return pipeline::RunForRecord<FeedInfo>(*this, op, deadline, stop);
}

CallResult<FrameSetResult> FeedAPIClient::FrameSet(std::string_view frameData, const FrameSetParams& p,
                                                   tutil::Duration deadline, const tutil::StopSignal* stop) const {
  pipeline::Operation op{kFeedAPIClientName, "FrameSet", "POST", "/api/v2/frame-set", {}, {}, {}, {200}};
  // Appends to op by reference and skips empty texts, so an empty FeedId is left out here, whereas
  // FeedInfoGet always sends feedId.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) op.query.emplace_back(key, v);
  };
  text("publicApiKey", p.PublicApiKey);
  text("feedId", p.FeedId);
  text("zdchannel", p.Zdchannel);
  text("frameTime", p.FrameTime);
  text("broadcastKey", p.BroadcastKey);
  text("privateApiKey", p.PrivateApiKey);
  text("apiKey", p.ApiKey);
  // Presence decides, not the value: a quality of 0 is sent as "0", and only an unset optional
  // omits the key.
  if (p.QualityRequested)
    op.query.emplace_back("frameSetControlOptions.quality_Requested", std::to_string(*p.QualityRequested));
  if (p.IntervalRequested) {
    std::string v = FormatJSONNumber(*p.IntervalRequested);
    // An interval that formats to an empty text is left out rather than sent as a key without a
    // value.
    if (!v.empty()) op.query.emplace_back("frameSetControlOptions.interval_Requested", v);
  }
  text("frameSetControlOptions.captureDevice_Manufacturer", p.CaptureDeviceManufacturer);
  text("frameSetControlOptions.captureDevice_Name", p.CaptureDeviceName);
  text("frameSetControlOptions.captureDevice_Type", p.CaptureDeviceType);
  text("frameSetControlOptions.captureDevice_Description", p.CaptureDeviceDescription);
  if (p.IsHistoricalForced) op.query.emplace_back("frameSetControlOptions.PayloadOptions_IsHistoricalForced", "true");
  // Stores a view, not a copy, so the caller's frame bytes must stay unchanged until the call
  // returns, retries included.
  op.frameData = frameData;
  return pipeline::RunForRecord<FrameSetResult>(*this, op, deadline, stop);
}

}  // namespace zindorapisv2
