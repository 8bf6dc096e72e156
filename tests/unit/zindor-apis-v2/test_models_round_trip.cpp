// Every service record through its field table and back: filled in every encoded field, encoded,
// decoded, equal (support/json_round_trip.hpp). Together with the build's check that each table
// names every member of its record, a field left out of a table or given another field's key fails.
#include <gtest/gtest.h>

#include "support/json_round_trip.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zindorapisv2 {
namespace {

template <class R>
class RecordRoundTrip : public ::testing::Test {};

using Records = ::testing::Types<
    DeviceClientStatus, ClientInfo, HostDeviceInfo, HostDeviceInfoProperties, DeviceDescriptionRequest,
    DeviceDescription, DevicePingRequest, DeviceProvisionEvidence, DeviceQueryProvisionRequest, DisplayControl,
    DeviceConfig, DeviceFeedAttachment, DeviceCaptureConfig, ExternalCallbackConfig, PTZConfig, DeviceSourceConfig,
    DeviceCameraContentConfig, DeviceCameraPowerControlConfig, DeviceCameraConfig, DeviceTunnelConfig,
    FeedAttachmentInfo, DeviceQueryResult, ZindorStationConfig, DeviceProperties, Device, PlayModeConfig, PlayItem,
    PlaySequence, PlayerPlaylist, PlayerConfig, ZindorWindowConfig, DevicePingResponse, DeviceQueryProvisionResponse,
    PayloadStats, ImageCaptureRequest, ImageCaptureRequestIntervalOffline, ImageCaptureRequestInstanceOffline,
    ImageCaptureRequestInstancesOffline, ImageCaptureRequestInstance, Requests, Feed, FeedInfo, FrameSetResult>;
TYPED_TEST_SUITE(RecordRoundTrip, Records);

TYPED_TEST(RecordRoundTrip, EveryFieldComesBack) { testsupport::ExpectRoundTrip<TypeParam>(); }

// The HTTP answer of a response record is the client's, never part of the text.
TEST(RecordRoundTrip, ResponseIsNeverEncoded) {
  FeedInfo info = testsupport::FilledRecord<FeedInfo>();
  info.Response = HttpResponse{503, {{"Retry-After", "30"}}};
  const std::string text = EncodeJSON(info);
  EXPECT_EQ(text.find("Retry-After"), std::string::npos) << text;
  EXPECT_EQ(text.find("503"), std::string::npos) << text;
  auto back = DecodeJSON<FeedInfo>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->Response.has_value());
}

}  // namespace
}  // namespace zindorapisv2
