// The ping cycle: the retry ladder after rejected tokens and the identity reset, the silent retry
// after no answer and the offline fallback, the request's contents, and the reboot and restart
// request times.
#include "test_driver_fixture.hpp"
#include "tutil/base64.hpp"
#include "tutil/excerpt.hpp"
#include "zddriver/ping.hpp"

using namespace drivertest;
using namespace std::chrono_literals;
using testsupport::TestRequest;
using testsupport::TestResponse;

class PingTest : public DriverTest {
 protected:
  void Paired() {
    d->OnInitializeConfig();
    d->OnSetIdentity(Provisioned("A", "T"), false);
    MarkRunning();
  }
};

TEST_F(PingTest, RejectedTokenIsRetriedThreeTimesThenReset) {
  for (int status : {401, 410}) {
    SCOPED_TRACE(status);
    srv.ClearRequests();
    log->Clear();
    srv.SetHandler([status](const TestRequest&) { return TestResponse::Status(status); });
    auto* drv = NewDriver(tmp.Sub("s" + std::to_string(status)));
    d = drv;
    Paired();
    tutil::Duration waitedBefore = clock->TotalWaited();
    zddriver::DoProvisionedDeviceQuery(*d);
    EXPECT_EQ(srv.RequestCount(), 4u);
    EXPECT_EQ(clock->TotalWaited() - waitedBefore, 15s + 30s + 45s);
    for (const char* line : {"Unauthenticated, will reset identity. Attempt: 0", "Unauthenticated, will reset identity. Attempt: 1",
                             "Unauthenticated, will reset identity. Attempt: 2", "Unauthenticated, resetting identity."})
      EXPECT_EQ(log->Count(line), 1) << line;
    EXPECT_EQ(log->Count("Device ping notify error, SC: " + std::to_string(status)), 4);
    EXPECT_FALSE(d->store.IsProvisioned());
    EXPECT_EQ(FileIdentity().ZDIDLost, "A");
    EXPECT_EQ(FileIdentity().ZDTokenLost, "T");
    EXPECT_FALSE(log->Contains("Offline, config")) << "channels are not touched after a reset";
  }
}

TEST_F(PingTest, StopCutsTheLadderShort) {
  srv.SetHandler([this](const TestRequest&) {
    d->Stop();  // the stop arrives while the first answer is on its way
    return TestResponse::Status(401);
  });
  Paired();
  zddriver::DoProvisionedDeviceQuery(*d);
  EXPECT_EQ(srv.RequestCount(), 1u);
  EXPECT_TRUE(d->store.IsProvisioned()) << "no reset when the driver stops";
}

TEST_F(PingTest, NoAnswerRetriesOnceThenUsesTheCachedConfiguration) {
  srv.SetHandler([](const TestRequest&) { return TestResponse::Json(200, R"({"Device":{"Prop":{"Id":"A"},"Config":{"Cameras":[]}}})"); });
  Paired();
  zddriver::DoProvisionedDeviceQuery(*d);  // stores the answer in the offline cache
  ASSERT_TRUE(d->answers.StablePing());
  EXPECT_TRUE(d->offline.Changed()) << "the first stored answer marks the file";
  EXPECT_TRUE(d->conn.Reached());

  srv.ClearRequests();
  log->Clear();
  d->answers.SetStablePing(nullptr);
  srv.SetHandler([](const TestRequest&) { return TestResponse::Drop(); });
  tutil::Duration waitedBefore = clock->TotalWaited();
  zddriver::DoProvisionedDeviceQuery(*d);
  EXPECT_EQ(log->Count("Device ping notify error, SC: 0"), 2);
  EXPECT_TRUE(log->Contains("Offline, config used."));
  // The client retries a dropped connection itself within its 60 s deadline; the cycle adds one
  // 15 s pause between its two attempts.
  EXPECT_GE(clock->TotalWaited() - waitedBefore, 15s);
  EXPECT_GE(srv.RequestCount(), 2u);
  EXPECT_TRUE(d->answers.StablePing()) << "the cached configuration is followed";
  EXPECT_FALSE(d->answers.Ping()) << "a failed ping empties the last answer";
  EXPECT_FALSE(d->conn.Reached());
}

TEST_F(PingTest, ServerErrorIsOfflineAtOnceAndWithoutCacheNothingIsApplied) {
  srv.SetHandler([](const TestRequest&) { return TestResponse::Status(404); });
  Paired();
  zddriver::DoProvisionedDeviceQuery(*d);
  EXPECT_EQ(srv.RequestCount(), 1u);
  EXPECT_TRUE(log->Contains("Offline, config not used."));
  EXPECT_FALSE(d->answers.StablePing());
  EXPECT_TRUE(d->store.IsProvisioned());
}

TEST_F(PingTest, RequestCarriesStatusClientAndHostInfo) {
  srv.SetHandler([](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  Paired();
  d->memLogText = [] { return std::string("2026/03/01 10:00:00 hello\n"); };
  zddriver::DoProvisionedDeviceQuery(*d);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = zindorapisv2::DecodeJSON<zindorapisv2::DevicePingRequest>(reqs[0].body);
  ASSERT_TRUE(body.has_value()) << reqs[0].body;
  ASSERT_TRUE(body->HostDeviceInfo && body->ClientInfo && body->DeviceStatus);
  EXPECT_EQ(body->HostDeviceInfo->Properties, R"({"DeviceInitError":""})");
  EXPECT_EQ(body->HostDeviceInfo->OutboundIPv4, "127.0.0.1");
  EXPECT_EQ(body->HostDeviceInfo->Hostname, "station1");
  EXPECT_EQ(body->HostDeviceInfo->MACAddresses, "aa:bb:cc:dd:ee:01,aa:bb:cc:dd:ee:02");
  EXPECT_EQ(body->ClientInfo->Name, appidentity::AppInternalName());
  EXPECT_EQ(body->ClientInfo->Version, appidentity::AppVersion());
  EXPECT_EQ(body->DeviceStatus->StartedAt, T0());
  EXPECT_EQ(body->DeviceStatus->Log, "2026/03/01 10:00:00 hello\n");
  EXPECT_FALSE(body->DeviceDescription.has_value());
  EXPECT_EQ(log->Count("Offline, config not used."), 1) << "an answer without Device falls back";
}

TEST_F(PingTest, RebootAndRestartRequestTimes) {
  struct Case {
    const char* name;
    std::optional<tutil::Duration> reboot;   // relative to now
    std::optional<tutil::Duration> restart;  // relative to now
    std::optional<tutil::Duration> wantReboot, wantRestart;
    const char* wantLine;
  };
  const std::vector<Case> cases = {
      {"past reboot request taken as is", -10min, std::nullopt, -10min, std::nullopt, nullptr},
      {"future reboot request taken as now", 1h, std::nullopt, 0s, std::nullopt, "Reboot request time in the future!!!"},
      {"restart without reboot", std::nullopt, -5min, std::nullopt, -5min, nullptr},
      {"future restart taken as now", std::nullopt, 1h, std::nullopt, 0s, "App restart request time in the future!!!"},
      {"restart within a minute of the reboot is ignored", -10min, -9min - 30s, -10min, std::nullopt, nullptr},
      {"restart more than a minute after the reboot", -10min, -8min, -10min, -8min, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    tutil::Time now = tutil::Now();
    std::string dev = "{";
    if (c.reboot) dev += "\"RebootRequestedAt\":\"" + tutil::FormatRFC3339(now + *c.reboot) + "\"";
    if (c.restart) dev += std::string(c.reboot ? "," : "") + "\"RestartRequestedAt\":\"" + tutil::FormatRFC3339(now + *c.restart) + "\"";
    dev += "}";
    std::string body = R"({"Device":{"Config":{"Device":)" + dev + "}}}";
    srv.SetHandler([body](const TestRequest&) { return TestResponse::Json(200, body); });
    auto* drv = NewDriver(tmp.Sub(std::string("r") + std::to_string(&c - cases.data())));
    d = drv;
    Paired();
    zddriver::DoProvisionedDeviceQuery(*d);
    auto want = [&](const std::optional<tutil::Duration>& w) { return w ? now + *w : tutil::Time{}; };
    EXPECT_EQ(d->requests.RebootRequestedAt(), want(c.wantReboot));
    EXPECT_EQ(d->requests.AppRestartRequestedAt(), want(c.wantRestart));
    if (c.wantLine) { EXPECT_TRUE(log->Contains(c.wantLine)); }
  }
}

// What a ping answer may replace: a failed answer (here one that decodes only in part) is never
// applied and the cached configuration is followed instead; a 200 answer without a Device keeps
// the cached answer for the next outage.
TEST_F(PingTest, OnlyAnAnswerWithADeviceReplacesTheCachedConfiguration) {
  const std::string good = R"({"Device":{"Prop":{"Id":"A"},"Config":{"Cameras":[{"ConfigId":"c1","Channel":"cached"}]}}})";
  struct Case {
    const char* name;
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      // A wrong kind for "State" fails the decode after Device was read.
      {"partly decoded failure", 200, R"({"Device":{"Prop":{"Id":"A"},"Config":{"Cameras":[{}]}},"State":5})"},
      {"error status with a Device in its body", 500, R"({"Device":{"Config":{"Cameras":[{}]}}})"},
      {"success without a Device", 200, R"({"State":"Active"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d = NewDriver(tmp.Sub(std::string("c") + std::to_string(&c - cases.data())));
    Paired();
    srv.SetHandler([good](const TestRequest&) { return TestResponse::Json(200, good); });
    zddriver::DoProvisionedDeviceQuery(*d);
    ASSERT_EQ(d->channels.List()->size(), 1u);

    log->Clear();
    std::string body = c.body;
    int status = c.status;
    srv.SetHandler([body, status](const TestRequest&) { return TestResponse::Json(status, body); });
    zddriver::DoProvisionedDeviceQuery(*d);
    EXPECT_EQ(log->Count("Offline, config used."), 1) << log->Text();
    auto chans = d->channels.List();
    ASSERT_EQ(chans->size(), 1u);
    auto cam = chans->at(0)->camera.load();
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->Channel, "cached") << "the channels follow the cached configuration, not a made-up one";

    // The next outage still finds the cached configuration.
    log->Clear();
    srv.SetHandler([](const TestRequest&) { return TestResponse::Status(404); });
    zddriver::DoProvisionedDeviceQuery(*d);
    EXPECT_EQ(log->Count("Offline, config used."), 1) << log->Text();
    EXPECT_EQ(log->Count("Offline, config not used."), 0);
  }
}

// What the driver holds (the token, the lost identity's token, the admin and camera passwords of the
// configuration it applied) is masked in every excerpt, also under keys that name no credential;
// a password the service took back is no longer held.
TEST_F(PingTest, SecretsOfTheAppliedConfigurationAreMaskedInEveryExcerpt) {
  Paired();
  const std::string first = R"({"Device":{"Prop":{"Id":"A"},"Config":{"Device":{"AdminPassword":"adm-pw-77"},)"
                            R"("Cameras":[{"ConfigId":"c1","Channel":"c1","SourceConfig":{"SourceType":"Network",)"
                            R"("Network_Username":"cam","Network_Password":"cam-pw-88"}}]}}})";
  srv.SetHandler([first](const TestRequest&) { return TestResponse::Json(200, first); });
  zddriver::DoProvisionedDeviceQuery(*d);
  const std::string basic = tutil::Base64Encode("cam:cam-pw-88");
  const std::string reflected = "Name=adm-pw-77 note=cam-pw-88 hdr=" + basic + " t=T-token-A";
  d->OnSetIdentity(Provisioned("A", "T-token-A"), false);
  EXPECT_EQ(tutil::Excerpt(reflected), "Name=*** note=*** hdr=*** t=***");

  const std::string second = R"({"Device":{"Prop":{"Id":"A"},"Config":{"Device":{"AdminPassword":"adm-pw-99"}}}})";
  srv.SetHandler([second](const TestRequest&) { return TestResponse::Json(200, second); });
  zddriver::DoProvisionedDeviceQuery(*d);
  EXPECT_EQ(tutil::Excerpt("old adm-pw-77 new adm-pw-99"), "old adm-pw-77 new ***");
  // Nothing holds the first configuration's camera password now (the offline cache follows the last answer).
  EXPECT_EQ(tutil::Excerpt("cam-pw-88"), "cam-pw-88") << "the cache follows the last answer";
}

// A request is taken over once per time the service sent for it: once the supervision loop has
// answered (and cleared) a request dated in the future, later pings with the same answer leave
// it cleared; a new request time from the service is taken again.
TEST_F(PingTest, FutureRequestsAreTakenOncePerServiceTime) {
  struct Case {
    const char* name;
    const char* key;
    tutil::Time (zddriver::RequestMailbox::*field)() const;  // the request's time in the mailbox
    const char* futureLine;
  };
  const std::vector<Case> cases = {
      {"reboot", "RebootRequestedAt", &zddriver::RequestMailbox::RebootRequestedAt,
       "Reboot request time in the future!!!"},
      {"restart", "RestartRequestedAt", &zddriver::RequestMailbox::AppRestartRequestedAt,
       "App restart request time in the future!!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto field = [&] { return (d->requests.*c.field)(); };
    d = NewDriver(tmp.Sub(std::string("f") + c.name));
    Paired();
    auto answerWith = [&](tutil::Time at) {
      std::string body = std::string(R"({"Device":{"Config":{"Device":{")") + c.key + R"(":")" +
                         tutil::FormatRFC3339(at) + R"("}}}})";
      srv.SetHandler([body](const TestRequest&) { return TestResponse::Json(200, body); });
    };
    const tutil::Time serviceTime = tutil::Now() + 1h;  // the device clock is an hour behind
    answerWith(serviceTime);
    log->Clear();
    zddriver::DoProvisionedDeviceQuery(*d);
    const tutil::Time taken = tutil::Now();
    EXPECT_EQ(field(), taken) << "taken as now";

    for (int i = 0; i < 3; i++) {
      clock->Advance(15s);
      zddriver::DoProvisionedDeviceQuery(*d);
      EXPECT_EQ(field(), taken) << "ping " << i << ": the request is not taken again";
    }
    EXPECT_EQ(log->Count(c.futureLine), 1);

    answerWith(serviceTime + 10min);  // a new request from the service
    clock->Advance(15s);
    zddriver::DoProvisionedDeviceQuery(*d);
    EXPECT_EQ(field(), tutil::Now());

    // The request made the device reboot (or the worker restart): the next run, on the same
    // data folder and with the clock still behind, does not take the same request again.
    clock->Advance(2min);
    d = NewDriver(tmp.Sub(std::string("f") + c.name));
    Paired();
    log->Clear();
    zddriver::DoProvisionedDeviceQuery(*d);
    EXPECT_EQ(field(), tutil::Time{}) << "taken by the earlier run already";
    EXPECT_EQ(log->Count(c.futureLine), 0);
    answerWith(serviceTime + 20min);  // the next request is taken as before
    clock->Advance(15s);
    zddriver::DoProvisionedDeviceQuery(*d);
    EXPECT_EQ(field(), tutil::Now());
  }
}
