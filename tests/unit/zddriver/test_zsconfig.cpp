// Station file and identity: loading (with the older layout's migration), identity changes and
// what reaches the file.
#include <sys/stat.h>

#include "support/json_round_trip.hpp"
#include "test_driver_fixture.hpp"

using namespace drivertest;
using zddriver::DeviceIdentity;

namespace {

// Checks the identity rules first on a bare ZSConfig, then through a driver that reads and writes
// config/zs.config in a temporary directory. The driver tests usually write the file text, call
// OnInitializeConfig, and compare the identity in memory, the log and the file afterwards. The
// identity travels inside the file as base64 of its JSON under zdPd, which is the form this helper
// builds. Tests that need several loads create a new driver for each on the same directory, and
// share one log between them.
std::string B64Identity(const DeviceIdentity& id) {
  return tutil::Base64Encode(zindorapisv2::EncodeJSON(id));
}

}  // namespace

// One config object goes through pairing, new pairing data and provisioning in turn, so each step
// depends on the state left by the one before. The result of SetIdentity tells whether anything
// changed.
TEST(SetIdentity, ChangesAndResults) {
  DeviceIdentity prov;
  prov.ZDID = "A";
  prov.ZDToken = "T";
  prov.ProvisionedAt = "p";
  DeviceIdentity pairing;
  pairing.ZDPairKey = "K";
  pairing.ZDPairURL = "https://pair/K";
  pairing.ZDIDLost = "OLD";
  pairing.ZDTokenLost = "OT";

  zddriver::ZSConfig c;
  EXPECT_TRUE(c.SetIdentity(pairing));
  EXPECT_FALSE(c.IsProvisioned());
  EXPECT_EQ(c.DeviceIdentity.ZDPairKey, "K");
  EXPECT_EQ(c.DeviceIdentity.ZDTokenLost, "OT");
  EXPECT_FALSE(c.SetIdentity(pairing)) << "the same pairing data is no change";

  // Only the pairing key differs from the previous call, so the true result comes from K2 alone.
  DeviceIdentity newer = pairing;
  newer.ZDPairKey = "K2";
  EXPECT_TRUE(c.SetIdentity(newer));
  EXPECT_EQ(c.DeviceIdentity.ZDTokenLost, "OT") << "new pairing data keeps the lost identity";

  // The provisioned identity carries no pairing or lost fields, and taking it over must clear
  // those held so far. Its ZDID also appears at the top level of the config.
  EXPECT_TRUE(c.SetIdentity(prov));
  EXPECT_TRUE(c.IsProvisioned());
  EXPECT_EQ(c.ZDID, "A");
  EXPECT_FALSE(c.DeviceIdentity.ZDPairKey.has_value());
  EXPECT_FALSE(c.DeviceIdentity.ZDPairURL.has_value());
  EXPECT_FALSE(c.DeviceIdentity.HasLostIdentity());
  EXPECT_FALSE(c.SetIdentity(prov));

  // Presence is what counts for these optional fields, not content: a token set to "" is still
  // there.
  DeviceIdentity emptyToken;
  emptyToken.ZDID = "A";
  emptyToken.ZDToken = "";
  EXPECT_TRUE(emptyToken.IsProvisioned()) << "an empty token counts as present";
}

// Text in front of a single marker goes with it, as in "xaccess_token=T", but a value holding the
// marker twice comes back unchanged.
TEST(StripAccessTokenPrefix, Table) {
  struct Case { std::string in, out; };
  for (const Case& c : std::vector<Case>{{"access_token=T", "T"},
                                         {"T", "T"},
                                         {"xaccess_token=T", "T"},
                                         {"access_token=a&access_token=b", "access_token=a&access_token=b"},
                                         {"", ""}}) {
    EXPECT_EQ(zddriver::StripAccessTokenPrefix(c.in), c.out) << c.in;
  }
}

class ZSConfigTest : public DriverTest {};

TEST_F(ZSConfigTest, MissingFileStartsEmptyAndWritesNothing) {
  d->OnInitializeConfig();
  EXPECT_TRUE(log->Contains("Missing " + d->store.ConfigPath() + ", open "));
  EXPECT_TRUE(log->Contains("Talking to 127.0.0.1:"));
  EXPECT_TRUE(log->Contains("*** Allow these hosts or IPs in any firewall (connecting to TLS port 443) ***"));
  EXPECT_FALSE(tutil::FileExists(d->store.ConfigPath()));
  EXPECT_FALSE(d->store.IsProvisioned());
  EXPECT_TRUE(d->offline.Allowed());
}

TEST_F(ZSConfigTest, OlderLayoutMigrates) {
  tmp.WriteFile("config/zs.config",
                R"({"zdId":"A","zdToken":"xaccess_token=T","provisionedAt":"2025-01-01T00:00:00.5Z","version":"1.0.1"})");
  d->OnInitializeConfig();
  EXPECT_TRUE(log->Contains("Migrating zs.config"));
  ASSERT_TRUE(d->store.IsProvisioned());
  EXPECT_EQ(d->store.Identity().ZDID, "A");
  EXPECT_EQ(d->store.Identity().ZDToken, "T");
  std::string text = ConfigText();
  EXPECT_NE(text.find("\"zdPd\""), std::string::npos);
  EXPECT_EQ(text.find("\"zdToken\""), std::string::npos) << text;
  EXPECT_EQ(FileIdentity().ZDToken, "T");
  EXPECT_EQ(ReadConfig().Version, appidentity::AppVersion());
}

TEST_F(ZSConfigTest, ZdPdTokenPrefixIsStrippedAndLoadingAloneDoesNotWrite) {
  struct Case { std::string token, want; };
  for (const Case& c : std::vector<Case>{{"access_token=T", "T"}, {"T", "T"}}) {
    DeviceIdentity id = Provisioned("A", c.token);
    std::string original = R"({"zdPd":")" + B64Identity(id) + R"(","zdId":"A","provisionedAt":"2025-01-01T00:00:00Z","version":")" +
                           appidentity::AppVersion() + R"("})";
    tmp.WriteFile("config/zs.config", original);
    auto* drv = NewDriver(tmp.path());
    drv->OnInitializeConfig();
    EXPECT_EQ(drv->store.Identity().ZDToken, c.want);
    EXPECT_EQ(ConfigText(), original) << "loading the same version writes nothing";
    EXPECT_TRUE(log->Contains("ZDID:  A"));
    // The same identity passed again changes nothing and writes nothing.
    tutil::MonoTime before = drv->store.WrittenAt();
    drv->OnSetIdentity(drv->store.Identity(), false);
    EXPECT_EQ(drv->store.WrittenAt(), before);
  }
}

TEST_F(ZSConfigTest, BrokenFilesAreReportedWithoutTheirText) {
  tmp.WriteFile("config/zs.config", R"({"zdPd":"secret-token-not-json)");
  d->OnInitializeConfig();
  EXPECT_TRUE(log->Contains("Error parsing " + d->store.ConfigPath()));
  EXPECT_FALSE(log->Contains("secret-token")) << log->Text();
  EXPECT_FALSE(d->store.IsProvisioned());

  log->Clear();
  tmp.WriteFile("config/zs.config", R"({"zdPd":"%%%"})");
  auto* d2 = NewDriver(tmp.path());
  d2->OnInitializeConfig();
  EXPECT_TRUE(log->Contains("Error decoding ZDPD, illegal base64 data"));
  EXPECT_FALSE(d2->store.IsProvisioned());

  // An identity whose JSON breaks off inside the token: the parser's error names the position
  // and not the piece of the token it had read.
  log->Clear();
  tmp.WriteFile("config/zs.config",
                R"({"zdPd":")" + tutil::Base64Encode(R"({"zdId":"A","zdToken":"secret-token-3)") + R"("})");
  auto* d3 = NewDriver(tmp.path());
  d3->OnInitializeConfig();
  EXPECT_TRUE(log->Contains("Error parsing zdpd, malformed JSON: ")) << log->Text();
  EXPECT_TRUE(log->Contains("parse error at line 1, column ")) << log->Text();
  EXPECT_FALSE(log->Contains("secret-token")) << log->Text();

  // Nesting beyond the limit is a decode error like any other.
  log->Clear();
  tmp.WriteFile("config/zs.config", R"({"ZDID":"dev-1","x":)" + std::string(64, '[') + std::string(64, ']') + "}");
  auto* d4 = NewDriver(tmp.path());
  d4->OnInitializeConfig();
  EXPECT_TRUE(log->Contains("Error parsing " + d4->store.ConfigPath())) << log->Text();
}

TEST_F(ZSConfigTest, ResetKeepsFormerIdentityAsLost) {
  d->OnInitializeConfig();
  DeviceIdentity pairing;
  pairing.ZDPairKey = "K";
  pairing.ZDPairURL = "https://pair/K";
  d->OnSetIdentity(pairing, false);
  d->OnSetIdentity(Provisioned("A", "T"), false);
  ASSERT_TRUE(d->store.IsProvisioned());
  EXPECT_TRUE(log->Contains("New deployment, InsId:  "));
  EXPECT_TRUE(log->Contains("New config version."));

  // Pairing URL left over on purpose: a provisioned identity from the service never has one, so
  // set one up the way a file might hold it.
  zddriver::ZSConfig held = ReadConfig();
  held.DeviceIdentity = FileIdentity();
  held.DeviceIdentity.ZDPairURL = "https://pair/K";
  d->store.Restore(held);
  d->OnSetIdentity(std::nullopt, false);
  EXPECT_FALSE(d->store.IsProvisioned());
  DeviceIdentity f = FileIdentity();
  EXPECT_EQ(f.ZDIDLost, "A");
  EXPECT_EQ(f.ZDTokenLost, "T");
  EXPECT_EQ(f.ProvisionedAtLost, "2026-01-01 00:00:00 +0000 UTC");
  EXPECT_FALSE(f.ZDID.has_value());
  EXPECT_FALSE(f.ZDToken.has_value());
  EXPECT_EQ(f.ZDPairURL, "https://pair/K");
  EXPECT_EQ(ConfigText().find("\"zdId\""), std::string::npos) << ConfigText();

  // A reset of an identity that is not provisioned changes nothing.
  tutil::MonoTime before = d->store.WrittenAt();
  clock->Advance(std::chrono::minutes(1));
  d->OnSetIdentity(std::nullopt, false);
  EXPECT_EQ(d->store.WrittenAt(), before);

  // Restoring the lost identity clears it.
  d->OnSetIdentity(d->store.Identity().GetLostIdentity(), false);
  EXPECT_TRUE(d->store.IsProvisioned());
  EXPECT_FALSE(FileIdentity().HasLostIdentity());
  EXPECT_FALSE(FileIdentity().ZDPairURL.has_value());
}

TEST_F(ZSConfigTest, FileIsOwnerOnlyAndUpgradeRewritesVersion) {
  std::string original = R"({"zdPd":")" + B64Identity(Provisioned("A", "T")) +
                         R"(","zdId":"A","provisionedAt":"2025-01-01T00:00:00Z","version":"0.9.1"})";
  tmp.WriteFile("config/zs.config", original);
  d->OnInitializeConfig();
  EXPECT_TRUE(log->Contains("New config version."));
  EXPECT_EQ(ReadConfig().Version, appidentity::AppVersion());
  EXPECT_EQ(ReadConfig().ProvisionedAt, "2025-01-01T00:00:00Z") << "the installation time stays";
  struct stat st {};
  ASSERT_EQ(::stat(d->store.ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(log->Contains("\"T\"")) << "no token in the log";
}

// The server answers 200 to everything, so what matters is which token each request carries.
TEST_F(ZSConfigTest, ClientsCarryTheCurrentToken) {
  srv.SetHandler([](const testsupport::TestRequest&) { return testsupport::TestResponse::Json(200, "{}"); });
  d->OnInitializeConfig();
  d->OnSetIdentity(Provisioned("A", "T1"), false);
  MarkRunning();
  EXPECT_TRUE(d->ValidateZSConnAsDeviceIfProvisioned(true));
  // The reset takes T1 out of the current identity, so the following check can send it only from
  // the lost one.
  d->OnSetIdentity(std::nullopt, false);
  EXPECT_TRUE(zddriver::CheckIfIdentityIsRestored(*d));
  auto reqs = srv.Requests();
  // One request each from the validation and the restore check, in that order; the pingType query
  // is present on the first and absent on the second.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer T1");
  EXPECT_EQ(reqs[0].Query("pingType"), "Test");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer T1") << "the lost identity's client";
  EXPECT_FALSE(reqs[1].Query("pingType").has_value());
}

// The station file's records through their field tables and back (the decoded identity is not
// part of the file's record: it travels as the text of "zdPd").
TEST(StationFileRecords, EveryFieldComesBack) {
  testsupport::ExpectRoundTrip<DeviceIdentity>();
  testsupport::ExpectRoundTrip<zddriver::OfflineConfig>();
  testsupport::ExpectRoundTrip<zddriver::ZSConfig>();
}
