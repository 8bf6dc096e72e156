// Provisioning: names, descriptions and evidence per platform; the pair token carried from one
// answer to the next query; pairing data; an "Active" answer; the lost identity's restore check.
#include "test_driver_fixture.hpp"
#include "zddriver/provisioning.hpp"

using namespace drivertest;
using namespace std::chrono_literals;
using testsupport::TestRequest;
using testsupport::TestResponse;

// A MAC-based name drops the colons and lowers the case, so "AA:BB:CC:DD:EE:01" on "hikvision"
// gives "hikvision-aabbccddee01". With an empty MAC the host name is used instead. "sast" builds a
// MAC name just for the host "localhost"; a host such as "cam7" is kept although a MAC is known.
// The "linux" and "axis" rows keep the host name.
TEST(ProvisionNames, PerPlatform) {
  struct Case { const char* platform; const char* host; const char* mac; const char* want; };
  for (const Case& c : std::vector<Case>{
           {"linux", "station1", "aa:bb:cc:dd:ee:01", "station1"},
           {"hikvision", "cam", "AA:BB:CC:DD:EE:01", "hikvision-aabbccddee01"},
           {"hikvision", "cam", "", "cam"},
           {"sast", "localhost", "aa:bb:cc:dd:ee:01", "azena-aabbccddee01"},
           {"sast", "localhost", "", "localhost"},
           {"sast", "cam7", "aa:bb:cc:dd:ee:01", "cam7"},
           {"axis", "axis-00408c123456", "00408c123456", "axis-00408c123456"},
       }) {
    EXPECT_EQ(zddriver::provisionDeviceName(c.platform, c.host, c.mac), c.want) << c.platform << " " << c.host;
  }
  EXPECT_EQ(zddriver::provisionDeviceDescription("axis", "P1375"), "Axis P1375");
  EXPECT_EQ(zddriver::provisionDeviceDescription("hikvision", "DS-2CD"), "Hikvision DS-2CD");
  // No description is an absent value, not empty text: "linux" has none even with a model, and
  // "axis" has none without one.
  EXPECT_FALSE(zddriver::provisionDeviceDescription("linux", "Pi").has_value());
  EXPECT_FALSE(zddriver::provisionDeviceDescription("axis", std::nullopt).has_value());
}

// Each platform finds its identifier differently. "linux" sends the whole MAC list, "sast" the
// first MAC without colons or else the host name, and "axis" the part of the host name after the
// dash. When nothing usable is found there is no evidence, and all but "linux" then give a log
// line.
TEST(ProvisionEvidence, PerPlatform) {
  struct Case {
    const char* platform; const char* host; std::optional<std::string> hostErr; const char* mac; const char* macList;
    // An unset id means that no evidence is expected, and source and scope are then not compared.
    // An unset line means that nothing is to be logged, which differs from an empty line.
    std::optional<std::string> id; const char* source; const char* scope; std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"linux", "station1", std::nullopt, "aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:01,aa:bb:cc:dd:ee:02",
       "aa:bb:cc:dd:ee:01,aa:bb:cc:dd:ee:02", "mac", "default", std::nullopt},
      {"sast", "localhost", std::nullopt, "aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:01", "aabbccddee01", "mac", "azena", std::nullopt},
      {"sast", "cam7", std::nullopt, "", "", "cam7", "mac", "azena", std::nullopt},
      {"sast", "", std::nullopt, "", "", std::nullopt, "", "", "Unable to query serial number, "},
      {"axis", "axis-00408c123456", std::nullopt, "00408c123456", "00408c123456", "00408c123456", "hostname", "axis", std::nullopt},
      {"axis", "nodash", std::nullopt, "", "", std::nullopt, "", "", "Unable to query serial number,  nodash"},
      {"axis", "", "permission denied", "", "", std::nullopt, "", "", "Unable to query serial number, Err:  permission denied "},
      {"linux", "station1", std::nullopt, "", "", std::nullopt, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.host);
    auto out = zddriver::buildProvisionEvidence(c.platform, c.host, c.hostErr, c.mac, c.macList);
    // The text is compared exactly, including the double space before "nodash" and the trailing
    // space after the host error, so tidying the message breaks these rows.
    EXPECT_EQ(out.logLine, c.line);
    // Rows without evidence stop here, since the checks below read through the optional.
    if (!c.id) {
      EXPECT_FALSE(out.evidence.has_value());
      continue;
    }
    ASSERT_TRUE(out.evidence.has_value());
    EXPECT_EQ(out.evidence->ID, c.id);
    EXPECT_EQ(out.evidence->IDSource, c.source);
    EXPECT_EQ(out.evidence->IDScope, c.scope);
    EXPECT_EQ(out.evidence->ContextToken, appidentity::DPPCT());
    // The builder leaves the pair token unset; the provision query adds it from the previous
    // answer, as the pair token test below shows.
    EXPECT_FALSE(out.evidence->PairToken.has_value());
  }
}

class ProvisionTest : public DriverTest {};

TEST_F(ProvisionTest, PairTokenFollowsTheLastAnswerAndPairingDataIsWrittenOnce) {
  d->OnInitializeConfig();
  MarkRunning();
  srv.Enqueue({TestResponse::Json(200, R"({"ProvisionState":"Pending","PairKey":"K","PairUrl":"https://pair/K","TempProvisionToken":"tp1"})"),
               TestResponse::Json(200, R"({"ProvisionState":"Pending","PairKey":"K","PairUrl":"https://pair/K","TempProvisionToken":"tp2"})"),
               TestResponse::Status(404),
               TestResponse::Json(200, R"({"ProvisionState":"Pending","PairKey":"K","PairUrl":"https://pair/K"})")});
  zddriver::DoNotProvisionedDeviceQuery(*d);
  EXPECT_TRUE(log->Contains("Device not provisioned, provision it here : https://pair/K"));
  EXPECT_EQ(FileIdentity().ZDPairKey, "K");
  tutil::MonoTime written = d->store.WrittenAt();
  clock->Advance(15s);
  zddriver::DoNotProvisionedDeviceQuery(*d);
  EXPECT_EQ(d->store.WrittenAt(), written) << "the same pairing data does not rewrite the file";
  zddriver::DoNotProvisionedDeviceQuery(*d);  // fails
  EXPECT_TRUE(log->Contains("Device provision error, SC: 404, Err: "));
  zddriver::DoNotProvisionedDeviceQuery(*d);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  auto token = [&](size_t i) {
    auto r = zindorapisv2::DecodeJSON<zindorapisv2::DeviceQueryProvisionRequest>(reqs[i].body);
    EXPECT_TRUE(r.has_value());
    return r && r->ProvisionEvidence ? r->ProvisionEvidence->PairToken : std::optional<std::string>("<none>");
  };
  EXPECT_EQ(token(0), std::nullopt);
  EXPECT_EQ(token(1), "tp1");
  EXPECT_EQ(token(2), "tp2");
  EXPECT_EQ(token(3), std::nullopt) << "a failed query forgets the answer";

  auto first = zindorapisv2::DecodeJSON<zindorapisv2::DeviceQueryProvisionRequest>(reqs[0].body);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->DeviceType, "Station");
  ASSERT_TRUE(first->DeviceDescription.has_value());
  EXPECT_EQ(first->DeviceDescription->Name, "station1");
  ASSERT_TRUE(first->ProvisionEvidence.has_value());
  EXPECT_EQ(first->ProvisionEvidence->ID, "aa:bb:cc:dd:ee:01,aa:bb:cc:dd:ee:02");
  EXPECT_FALSE(reqs[0].Header("Authorization").has_value());
}

TEST_F(ProvisionTest, ActiveAnswerWithoutIdentifierLeavesTheDeviceUnpaired) {
  d->OnInitializeConfig();
  MarkRunning();
  srv.SetHandler([](const TestRequest&) { return TestResponse::Json(200, R"({"ProvisionState":"Active","Device":{"Prop":{}}})"); });
  zddriver::DoNotProvisionedDeviceQuery(*d);
  EXPECT_FALSE(d->store.IsProvisioned());
  EXPECT_FALSE(log->Contains("Device provisioned, ZDID"));
  EXPECT_FALSE(d->run.ExchangeInProgress());
}

TEST_F(ProvisionTest, LostIdentityIsTestedEveryFiveMinutesAndRestored) {
  d->OnInitializeConfig();
  d->OnSetIdentity(Provisioned("A", "OLD"), false);
  d->OnSetIdentity(std::nullopt, false);  // rejected by the service
  MarkRunning();
  bool accept = false;
  srv.SetHandler([&accept](const TestRequest& r) {
    if (r.path == "/api/v2/device/ping")
      return accept ? TestResponse::Json(200, "{}") : TestResponse::Status(401);
    return TestResponse::Json(200, R"({"ProvisionState":"Pending","PairKey":"K","PairUrl":"https://pair/K"})");
  });
  zddriver::DoNotProvisionedDeviceQuery(*d);  // tests the lost identity (never tested before)
  clock->Advance(4min);
  zddriver::DoNotProvisionedDeviceQuery(*d);  // too soon
  EXPECT_EQ(log->Count("Device identity restore check.."), 1);
  EXPECT_EQ(FileIdentity().ZDTokenLost, "OLD") << "pairing data keeps the lost identity";
  accept = true;
  clock->Advance(2min);
  zddriver::DoNotProvisionedDeviceQuery(*d);
  EXPECT_EQ(log->Count("Device identity restore check.."), 2);
  ASSERT_TRUE(d->store.IsProvisioned());
  EXPECT_EQ(d->store.Identity().ZDToken, "OLD");
  EXPECT_FALSE(FileIdentity().HasLostIdentity());
  EXPECT_FALSE(FileIdentity().ZDPairKey.has_value());
  for (const auto& r : srv.Requests())
    if (r.path == "/api/v2/device/ping") { EXPECT_EQ(r.Header("Authorization"), "Bearer OLD"); }
}
