// The query loop's cycles: start and stop, the immediate first ping after pairing, and the
// station-file writes (first cycle, hourly, "sast", offline cache changes).
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_driver_fixture.hpp"
#include "zddriver/ping.hpp"

using namespace drivertest;
using namespace std::chrono_literals;
using testsupport::TestRequest;
using testsupport::TestResponse;

namespace {

const char* kPingAnswer = R"({"Device":{"Prop":{"Id":"A"},"Config":{"Cameras":[]}}})";

TestResponse Route(const TestRequest& r) {
  if (r.path == "/api/v2/device/ping") return TestResponse::Json(200, kPingAnswer);
  if (r.path == "/api/v2/device/query-provision")
    return TestResponse::Json(200, R"({"ProvisionState":"Active","Device":{"Prop":{"Id":"A","ZDToken":"T"}}})");
  return TestResponse::Status(404);
}

}  // namespace

class QueryLoopTest : public DriverTest {};

TEST_F(QueryLoopTest, PairingIsFollowedAtOnceByAPingWithTheNewToken) {
  srv.SetHandler(Route);
  d->OnInitializeConfig();
  MarkRunning();
  EXPECT_TRUE(zddriver::runQueryCycle(*d)) << "a cycle that paired the device starts the next at once";
  EXPECT_TRUE(log->Contains("Device provisioned, ZDID: A"));
  EXPECT_FALSE(zddriver::runQueryCycle(*d));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v2/device/query-provision");
  EXPECT_FALSE(reqs[0].Header("Authorization").has_value());
  EXPECT_EQ(reqs[1].path, "/api/v2/device/ping");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer T");
  EXPECT_EQ(reqs[1].Query("pingType"), "Notify");
  EXPECT_EQ(FileIdentity().ZDID, "A");
}

TEST_F(QueryLoopTest, StationFileWrites) {
  struct Case {
    const char* name;
    const char* platform;
    tutil::Duration sinceLastWrite;  // before the cycle; 0 means never written
    bool offlineChanged;
    bool lastPingNewer;
    bool wantWrite;
  };
  const std::vector<Case> cases = {
      {"first cycle always writes", "linux", 0s, false, false, true},
      {"hourly write after more than 60 min", "linux", 61min, false, false, true},
      {"no write within the hour", "linux", 59min, false, false, false},
      {"offline cache change after more than a minute", "linux", 2min, true, false, true},
      {"offline cache change within a minute waits", "linux", 30s, true, false, false},
      {"sast writes a newer LastPingAt after a minute", "sast", 2min, false, true, true},
      {"other platforms keep LastPingAt for the hourly write", "linux", 2min, false, true, false},
  };
  srv.SetHandler(Route);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedIdentity identity({.platform = c.platform});
    auto* drv = NewDriver(tmp.Sub(c.name));
    drv->OnInitializeConfig();
    drv->OnSetIdentity(Provisioned("A", "T"), false);  // writes once
    if (c.sinceLastWrite == 0s) {
      // The next run on the same file: loaded, not written yet.
      drv = NewDriver(tmp.Sub(c.name));
      drv->OnInitializeConfig();
      ASSERT_TRUE(drv->store.IsProvisioned());
      ASSERT_TRUE(tutil::IsZero(drv->store.WrittenAt()));
    } else {
      clock->Advance(c.sinceLastWrite);
    }
    drv->run.Begin();
    // Every ping of this server succeeds and sets LastPingAt; the offline cache is new only on
    // the first ping, so make it old news unless the case wants a change.
    zddriver::OfflineConfig cache;
    cache.DevicePingResponse.emplace();
    drv->offline.Restore(cache);
    if (c.offlineChanged) drv->offline.MarkChanged();
    else drv->offline.ClearChanged();
    if (!c.lastPingNewer) {
      // Keep the ping from counting as newer than the last write: answer the ping with a failure.
      srv.SetHandler([](const TestRequest&) { return TestResponse::Status(404); });
    } else {
      srv.SetHandler(Route);
    }
    tutil::MonoTime before = drv->store.WrittenAt();
    zddriver::runQueryCycle(*drv);
    bool wrote = drv->store.WrittenAt() != before;
    EXPECT_EQ(wrote, c.wantWrite);
    if (c.offlineChanged && wrote) {
      EXPECT_FALSE(drv->offline.Changed());
    }
  }
}

TEST_F(QueryLoopTest, StartTwiceStopTwiceAndStopEndsTheWait) {
  // Manual clock: the tasks block in their waits until the test moves time or stops them.
  tutil::ScopedFakeClock manual(T0(), false);
  srv.SetHandler([](const TestRequest&) { return TestResponse::Status(404); });
  d->OnInitializeConfig();
  d->Start();
  d->Start();
  EXPECT_EQ(log->Count("Driver start, running!"), 1);
  // The query loop, channel runner and tunnel tasks all wait.
  ASSERT_TRUE(manual->AwaitWaiters(3));
  EXPECT_TRUE(d->run.QueryLoopActive());
  d->Stop();
  for (int i = 0; i < 500 && d->run.QueryLoopActive(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(d->run.QueryLoopActive());
  EXPECT_EQ(log->Count("Query stopped."), 1);
  EXPECT_EQ(log->Count("Query device provision.."), 1) << "no second cycle after the stop";
  d->Stop();
  EXPECT_EQ(log->Count("Driver stopping, not running!"), 1);
  // Waits that come after the stop return at once.
  EXPECT_FALSE(zddriver::waitUsingCtx(d->StopSignal(), 15s));
  // The channel runner and the tunnel task leave their waits on the stop in their own time: the
  // manual clock they wait on must outlive those waits.
  EXPECT_TRUE(manual->AwaitDueWaits());
  for (int i = 0; i < 500 && manual->Waiters() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(manual->Waiters(), 0);
}

TEST(DeviceClock, TimeSinceUnsetIsLargerThanAnyThreshold) {
  tutil::ScopedFakeClock clock(T0());
  EXPECT_GT(zddriver::Device_TimeSince(tutil::Time{}), std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(zddriver::Device_TimeSince(T0() - 90s), 90s);
  EXPECT_EQ(zddriver::Device_GetNowTimeUTC(), T0());
}

TEST_F(QueryLoopTest, ConnectionTestIsCachedForFiveMinutes) {
  srv.SetHandler([](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  d->OnInitializeConfig();
  d->OnSetIdentity(Provisioned("A", "T"), false);
  MarkRunning();
  EXPECT_TRUE(d->ValidateZSConnAsDeviceIfProvisioned(false));
  clock->Advance(4min);
  EXPECT_TRUE(d->ValidateZSConnAsDeviceIfProvisioned(false));
  EXPECT_EQ(srv.RequestCount(), 1u);
  EXPECT_TRUE(d->ValidateZSConnAsDeviceIfProvisioned(true));
  EXPECT_EQ(srv.RequestCount(), 2u);
  EXPECT_EQ(d->conn.LastPingAt(), tutil::Now());

  srv.SetHandler([](const TestRequest&) { return TestResponse::Status(401); });
  EXPECT_FALSE(d->ValidateZSConnAsDeviceIfProvisioned(true));
  EXPECT_TRUE(log->Contains("Device ping test error, SC: 401, Err: "));
  EXPECT_FALSE(d->conn.Reached());
}

// A feed that answers "Disabled" (no offline schedule) is asked for one every minute. Its entry
// in the offline cache stays (the clean-up keeps what the channel follows), the station file is
// written only when its content changes (here: the first write and the hourly one), and the
// next outage follows the cached feed instead of abandoning the channel apply.
TEST_F(QueryLoopTest, DisabledFeedAnswersKeepTheirCacheEntryWithoutRewritingTheFile) {
  const std::string ping =
      R"({"Device":{"Prop":{"Id":"A"},"Config":{"Cameras":[)"
      R"({"ConfigId":"c1","Channel":"one","CaptureConfig":{"FeedAttachments":[{"FeedId":"f1"}]}},)"
      R"({"ConfigId":"c2","Channel":"two","CaptureConfig":{"FeedAttachments":[{"FeedId":"f2"}]}}]}}})";
  std::atomic<bool> offline{false};
  srv.SetHandler([&](const TestRequest& r) {
    if (offline.load()) return TestResponse::Status(404);
    if (r.path == "/api/v2/device/ping") return TestResponse::Json(200, ping);
    if (r.path != "/api/v2/feed-get") return TestResponse::Status(404);
    // Like the service: the offline part only when the tag key is sent, and the latest frame's
    // time in every answer (a frame arrives each minute).
    nlohmann::json inst = {{"Accept_Interval", "PT1M"}, {"IsActive", true},
                           {"ImageRequest", {{"ResponseTiming", {{"Last_AtSource_At", tutil::FormatRFC3339(tutil::Now())}}}}}};
    if (r.Query("offlineCaptureRequestIfNotMatchingETag")) inst["OfflineInstances"] = {{"State", "Disabled"}};
    std::string id = r.Query("feedId").value_or("");
    nlohmann::json feed = {{"Feed", {{"Id", id}, {"FeedState", "Capture"}, {"Requests", {{"RequestInstances_Image", {inst}}}}}}};
    return TestResponse::Json(200, feed.dump());
  });
  d->OnInitializeConfig();
  d->OnSetIdentity(Provisioned("A", "T"), false);
  d->offline.SetAllowed(true);
  MarkRunning();

  auto cachedFeeds = [&] {
    std::vector<std::string> ids;
    const std::optional<zddriver::OfflineConfig> cache = d->offline.Snapshot();
    if (cache && cache->FeedInfoResponses)
      for (const auto& fi : *cache->FeedInfoResponses) ids.push_back(fi.Feed->ID.value_or(""));
    return ids;
  };
  // Settle the first minutes (new channels, attachments, first schedule answers), then count
  // the writes of one steady hour.
  tutil::Time settleEnd = tutil::Now() + 3min;
  while (tutil::Now() < settleEnd) {
    zddriver::runQueryCycle(*d);
    clock->Advance(15s);
  }
  int writes = 0;
  tutil::Time hourEnd = tutil::Now() + 60min;
  tutil::MonoTime lastWrite = d->store.WrittenAt();
  log->Clear();
  while (tutil::Now() < hourEnd) {
    zddriver::runQueryCycle(*d);
    if (d->store.WrittenAt() != lastWrite) {
      writes++;
      lastWrite = d->store.WrittenAt();
    }
    clock->Advance(15s);
  }
  EXPECT_GE(log->Count("State: Disabled"), 2 * 55) << "each channel asks once a minute";
  EXPECT_EQ(log->Count("Offline, remove feed config"), 0);
  EXPECT_EQ(writes, 1) << "only the hourly write";
  EXPECT_EQ(cachedFeeds(), (std::vector<std::string>{"f1", "f2"}));
  auto file = ReadConfig();
  ASSERT_TRUE(file.OfflineConfig && file.OfflineConfig->FeedInfoResponses);
  EXPECT_EQ(file.OfflineConfig->FeedInfoResponses->size(), 2u);

  // Outage: both channels run on their cached feed.
  offline.store(true);
  log->Clear();
  zddriver::runQueryCycle(*d);
  EXPECT_EQ(log->Count("Offline, config used."), 1);
  EXPECT_EQ(log->Count("Offline, feed config. Mode: FeedSchedule"), 2) << log->Text();
  EXPECT_EQ(log->Count("Offline, no feed config."), 0);
}
