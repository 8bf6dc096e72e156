// Every service record through its field table and back: filled in every encoded field, encoded,
// decoded, equal (support/json_round_trip.hpp). Together with the build's check that each table
// names every member of its record, a field left out of a table or given another field's key fails.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "support/json_round_trip.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zindorapisv2 {
namespace {

template <class R>
class RecordRoundTrip : public ::testing::Test {};

// Every record with a field table in models.hpp (EveryRecordIsListed keeps the list whole).
using RecordList = std::tuple<
    DeviceClientStatus, ClientInfo, HostDeviceInfo, HostDeviceInfoProperties, DeviceDescriptionRequest,
    DeviceDescription, DevicePingRequest, DeviceProvisionEvidence, DeviceQueryProvisionRequest, DisplayControl,
    DeviceConfig, DeviceFeedAttachment, DeviceCaptureConfig, ExternalCallbackConfig, PTZConfig, DeviceSourceConfig,
    DeviceCameraContentConfig, DeviceCameraPowerControlConfig, DeviceCameraConfig, DeviceTunnelConfig,
    FeedAttachmentInfo, DeviceQueryResult, ZindorStationConfig, DeviceProperties, Device, PlayModeConfig, PlayItem,
    PlaySequence, PlayerPlaylist, PlayerConfig, ZindorWindowConfig, DevicePingResponse, DeviceQueryProvisionResponse,
    PayloadStats, ImageCaptureRequest, ImageCaptureRequestIntervalOffline, ImageCaptureRequestInstanceOffline,
    ImageCaptureRequestInstancesOffline, ImageCaptureRequestInstance, Requests, Feed, FeedInfo, FrameSetResult>;
template <class List>
struct AsTypes;
template <class... R>
struct AsTypes<std::tuple<R...>> {
  using type = ::testing::Types<R...>;
};
using Records = AsTypes<RecordList>::type;
TYPED_TEST_SUITE(RecordRoundTrip, Records);

TYPED_TEST(RecordRoundTrip, EveryFieldComesBack) { testsupport::ExpectRoundTrip<TypeParam>(); }

// A record added to models.hpp with a table of its own and not to the list above would go
// without a round trip.
TEST(RecordRoundTrip, EveryRecordIsListed) {
  std::ifstream in(std::string(ZS_TEST_SOURCE_DIR) + "/zindor-apis-v2/models/models.hpp");
  ASSERT_TRUE(in.is_open());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t tables = 0;
  for (size_t at = 0; (at = text.find("JsonFields(std::type_identity<", at)) != std::string::npos; ++at) ++tables;
  EXPECT_EQ(tables, std::tuple_size_v<RecordList>);
}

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
