// The camera channel apply of the provisioned query, against a feed service on loopback
// (real HTTP through the feed client) and the fake clock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "settings/worker_settings.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/channel_config.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zindor-apis-v2/feedapi/feedapi.hpp"
#include "zindor-apis-v2/models/json.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tutil::Duration;
using tutil::Time;

namespace {

const Time kStart = tutil::FromCivilUTC(2024, 3, 5, 12, 0, 0);

std::string Stamp(Time t) { return tutil::FormatRFC3339Nano(t); }

// A camera entry of the station configuration.
json Cam(const std::string& channel, const std::string& feed, Time configTs) {
  json c = {{"ConfigId", "cfg-" + channel}, {"ConfigTimestamp", Stamp(configTs)}};
  if (!channel.empty()) c["Channel"] = channel;
  if (!feed.empty()) c["CaptureConfig"] = {{"FeedAttachments", json::array({{{"FeedId", feed}}})}};
  return c;
}

// A feed answer with one image request.
json Feed(const std::string& id, const std::string& interval, const std::string& offset = "",
          std::optional<Time> lastAtSource = std::nullopt, const char* state = "Capture") {
  json req = {{"Accept_Interval", interval}, {"IsActive", true}};
  if (!offset.empty()) req["Accept_Interval_Offset"] = offset;
  if (lastAtSource) req["ImageRequest"] = {{"ResponseTiming", {{"Last_AtSource_At", Stamp(*lastAtSource)}}}};
  return {{"Feed", {{"Id", id}, {"FeedState", state}, {"Requests", {{"RequestInstances_Image", json::array({req})}}}}}};
}

// The feed answer with its image request's offline schedule set to `offline`.
json WithOfflineInstances(json feed, json offline) {
  feed["Feed"]["Requests"]["RequestInstances_Image"][0]["OfflineInstances"] = std::move(offline);
  return feed;
}

// An enabled offline schedule under tag "e1": every 5 minutes from 2024.
const json kOfflineScheduleE1 = {{"Etag", "e1"},
                                 {"State", "Enabled"},
                                 {"Instances", json::array({{{"Accept_Interval", "PT5M"}}})},
                                 {"Intervals", json::array({{{"StartAt", "2024-01-01T00:00:00Z"}, {"Instance", 0}}})}};

class ChannelConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.offline.SetAllowed(true);
    driver.run.Begin();
    driver.clients.SetFeedWithAuth(
        std::make_shared<const zindorapisv2::FeedAPIClient>(zindorapisv2::NewFeedAPIClientWithBaseURI(srv.BaseURL())));
    srv.SetHandler([this](const testsupport::TestRequest& r) {
      std::lock_guard lk(mu);
      if (r.path != "/api/v2/feed-get") return testsupport::TestResponse::Status(404);
      std::string id = r.Query("feedId").value_or("");
      auto it = feeds.find(id);
      if (it == feeds.end())
        return testsupport::TestResponse::Json(404, R"({"error":{"code":"FeedNotFound","message":"no feed"}})");
      return testsupport::TestResponse::Json(200, it->second.dump());
    });
  }

  void SetFeed(const std::string& id, json answer) {
    std::lock_guard lk(mu);
    feeds[id] = std::move(answer);
  }
  void DropFeed(const std::string& id) {
    std::lock_guard lk(mu);
    feeds.erase(id);
  }

  // Applies a station configuration with the given cameras.
  bool Apply(const json& cameras, bool online = true, bool detailed = true) {
    zindorapisv2::ZindorStationConfig cfg;
    json whole = json::object();
    if (!cameras.is_null()) whole["Cameras"] = cameras;
    EXPECT_TRUE(zindorapisv2::DecodeJSONInto(whole.dump(), cfg).has_value());
    return zddriver::ApplyCameraConfig(driver, &cfg, zddriver::CameraApplyCycle{online, detailed});
  }

  zddriver::SourceSinkListPtr Channels() { return driver.channels.List(); }
  zddriver::SourceSinkLifetimeState& Ch(size_t i) { return *Channels()->at(i); }
  // The tag key of the n-th feed query (absent when the key was left out).
  std::optional<std::string> TagOfQuery(size_t n) {
    auto reqs = srv.Requests();
    EXPECT_LT(n, reqs.size());
    if (n >= reqs.size()) return std::nullopt;
    return reqs[n].Query("offlineCaptureRequestIfNotMatchingETag");
  }

  testsupport::LoopbackEndpoints loopback;
  tutil::ScopedFakeClock clock{kStart};
  tutil::ScopedLogCapture log;
  testsupport::HttpTestServer srv;
  std::mutex mu;
  std::map<std::string, json> feeds;
  zddriver::DeviceLifetimeState driver{settings::WorkerSettings{}};
};

}  // namespace

namespace {

TEST_F(ChannelConfig, BuildsChannelsAndAnUnchangedPingChangesNothing) {
  SetFeed("feed-A", Feed("feed-A", "PT10M", "PT2M", kStart - 3min));
  SetFeed("feed-B", Feed("feed-B", "PT1H"));
  json cams = json::array({Cam("1", "feed-A", kStart - 1h), Cam("", "feed-B", kStart - 1h)});

  ASSERT_TRUE(Apply(cams));
  ASSERT_EQ(Channels()->size(), 2u);
  auto first = Channels()->at(0);
  auto second = Channels()->at(1);
  EXPECT_EQ(first->cameraChannelLabel(), "1");
  EXPECT_EQ(second->cameraChannelLabel(), "default") << "a camera without Channel";
  EXPECT_EQ(second->camera.load()->State, std::optional<std::string>("Enabled"));
  EXPECT_EQ(first->state, &driver);
  EXPECT_EQ(first->feedCaptureInterval.load(), 10min);
  EXPECT_EQ(first->feedCaptureIntervalOffset.load(), 2min);
  EXPECT_EQ(first->lastFrameAt.load(), kStart - 3min);
  EXPECT_EQ(first->feedID_Stable.load(), std::optional<std::string>("feed-A"));
  EXPECT_EQ(second->feedCaptureInterval.load(), 1h);
  EXPECT_TRUE(driver.offline.Changed());
  EXPECT_TRUE(log->Contains("Attached to Fid: feed-A, Ch: 1"));
  EXPECT_TRUE(log->Contains("Attached to Fid: feed-B, Ch: default"));
  EXPECT_TRUE(log->Contains("Set, FI: 10m0s, Ch: 1"));
  EXPECT_TRUE(log->Contains("Set, FIOffset: 2m0s, Ch: 1"));
  EXPECT_TRUE(log->Contains("Set, FI: 1h0m0s, Ch: default"));
  EXPECT_TRUE(log->Contains("Set, LastFrm: 2024-03-05T11:57:00Z, Ch: 1"));
  EXPECT_TRUE(log->Contains("Fid: feed-A.., FI: 10m0s, LF: 2024-03-05T11:57:00Z, OM: FeedSchedule, Ch: 1") ||
              log->Contains("Fid: feed-A.., FI: 10m0s, LF: ..T11:57:00Z, OM: FeedSchedule, Ch: 1"))
      << log->Text();
  auto q = srv.Requests();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Query("feedId"), std::optional<std::string>("feed-A"));

  // The same configuration again, a minute later: same records, nothing set or logged again.
  log->Clear();
  driver.offline.ClearChanged();
  clock->Advance(1min);
  ASSERT_TRUE(Apply(cams));
  ASSERT_EQ(Channels()->size(), 2u);
  EXPECT_EQ(Channels()->at(0), first);
  EXPECT_EQ(Channels()->at(1), second);
  EXPECT_EQ(log->Count("Set, "), 0) << log->Text();
  EXPECT_EQ(log->Count("Attached to"), 0);
  EXPECT_FALSE(driver.offline.Changed());
  EXPECT_EQ(first->feedCaptureInterval.load(), 10min);

  // A list without the second camera drops it; an empty list drops everything.
  ASSERT_TRUE(Apply(json::array({Cam("1", "feed-A", kStart - 1h)})));
  ASSERT_EQ(Channels()->size(), 1u);
  EXPECT_EQ(Channels()->at(0), first);
  ASSERT_TRUE(Apply(json()));
  EXPECT_TRUE(Channels()->empty());
  EXPECT_TRUE(log->Contains("No camera config."));
}

// The feed's last frame counts for the schedule only when it is not in the future: after the
// station's clock stepped back, the frames the feed holds are stamped ahead of it, and taking
// their time would hold the channel back until the clock passes it.
TEST_F(ChannelConfig, LastFrameOfTheFeedAheadOfTheClockIsNotTaken) {
  struct Case {
    const char* what;
    tutil::Duration lastAtFromNow;
    bool taken;
  } cases[] = {{"a minute ago", -1min, true}, {"now", 0s, true}, {"an hour ahead", 1h, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log->Clear();
    const Time lastAt = tutil::Now() + c.lastAtFromNow;
    SetFeed("feed-A", Feed("feed-A", "PT10S", "", lastAt));
    ASSERT_TRUE(Apply(json::array({Cam("1", "feed-A", kStart - 1h)})));
    auto& ch = Ch(0);
    ch.lastFrameAt.store(tutil::Now() - 2min);  // the channel's own last frame
    ASSERT_TRUE(Apply(json::array({Cam("1", "feed-A", kStart - 1h)})));
    EXPECT_EQ(ch.lastFrameAt.load(), c.taken ? lastAt : tutil::Now() - 2min);
    EXPECT_EQ(log->Contains("Set, LastFrm: " + tutil::FormatRFC3339(lastAt)), c.taken);
    clock->Advance(1min);
  }
}

TEST_F(ChannelConfig, ManualTriggersFireOnceWhenTheTimestampChanges) {
  SetFeed("f", Feed("f", "PT10M"));
  const Time t1 = kStart - 1h;
  const Time t2 = kStart - 10min;
  json cam = Cam("1", "f", t1);
  // Requested after t1 but arriving with the channel's first configuration: a new channel fires
  // nothing.
  cam["SourceConfig"] = {{"AutoFocus_ReqAt", Stamp(t1 + 5min)}, {"CustomCommand_RequestedAt", Stamp(t1 - 5min)}};
  cam["PowerControlConfig"] = {{"PowerUpCallback", {{"ManualTriggerReqAt", Stamp(t1 + 5min)}}},
                               {"PowerDownCallback", {{"ManualTriggerReqAt", Stamp(t1 - 5min)}}}};
  ASSERT_TRUE(Apply(json::array({cam})));
  EXPECT_EQ(log->Count("Doing autofocus.."), 0);
  EXPECT_EQ(log->Count("Performing camera power up."), 0);

  // The timestamp changes: requests later than the previous timestamp fire, earlier ones never.
  cam["ConfigTimestamp"] = Stamp(t2);
  ASSERT_TRUE(Apply(json::array({cam})));
  EXPECT_EQ(log->Count("Doing autofocus.."), 1);
  EXPECT_EQ(log->Count("Performing camera power up."), 1);
  EXPECT_EQ(log->Count("Doing custom gphoto command.."), 0);
  EXPECT_EQ(log->Count("Performing camera power down."), 0);

  // Same timestamp again: nothing fires a second time.
  ASSERT_TRUE(Apply(json::array({cam})));
  EXPECT_EQ(log->Count("Doing autofocus.."), 1);
  EXPECT_EQ(log->Count("Performing camera power up."), 1);

  // A later change whose request times all lie before the previous timestamp: nothing.
  cam["ConfigTimestamp"] = Stamp(kStart);
  ASSERT_TRUE(Apply(json::array({cam})));
  EXPECT_EQ(log->Count("Doing autofocus.."), 1);
  // New requests after that timestamp fire in the cycle of the next change.
  cam["SourceConfig"]["CustomCommand_RequestedAt"] = Stamp(kStart + 1s);
  cam["PowerControlConfig"]["PowerDownCallback"]["ManualTriggerReqAt"] = Stamp(kStart + 1s);
  cam["ConfigTimestamp"] = Stamp(kStart + 2s);
  ASSERT_TRUE(Apply(json::array({cam})));
  EXPECT_EQ(log->Count("Doing custom gphoto command.."), 1);
  EXPECT_EQ(log->Count("Performing camera power down."), 1);
  EXPECT_EQ(log->Count("Doing autofocus.."), 1);
}

TEST_F(ChannelConfig, PreviewSpeedWordsAndExpiry) {
  SetFeed("f", Feed("f", "PT10M"));
  struct Case {
    std::optional<std::string> mode;
    const char* wantLine;
    Duration want;
  };
  const Case cases[] = {
      {"VerySlow", "Image preview on: 300s, Ch: 1", 300s},
      {"VeryFast", "Image preview on: 1s, Ch: 1", 1s},
      {"Fast", "Image preview on: 10s, Ch: 1", 10s},
      {"Medium", "Image preview on: 30s, Ch: 1", 30s},
      {"Slow", "Image preview on: 60s, Ch: 1", 60s},
      {"PreviewVeryFastPlease", "Image preview on: 1s, Ch: 1", 1s},
      {"Quick", "Image preview on: 30s, Ch: 1", 30s},
      {std::nullopt, "Image preview on: 30s, Ch: 1", 30s},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<absent>"));
    log->Clear();
    json cam = Cam("1", "f", kStart + std::chrono::seconds(++n));  // a change every time
    cam["SourceConfig"] = {{"ImagePreview_RequestedAt", Stamp(tutil::Now() - 5min)}};
    if (c.mode) cam["SourceConfig"]["ImagePreview_Mode"] = *c.mode;
    ASSERT_TRUE(Apply(json::array({cam})));
    EXPECT_TRUE(log->Contains(c.wantLine)) << log->Text();
    EXPECT_EQ(Ch(0).previewCaptureInterval.load(), c.want);
    EXPECT_EQ(Ch(0).EffectiveCaptureInterval(), c.want);
  }

  // A request 61 minutes old switches the running preview off at the next configuration change.
  log->Clear();
  json cam = Cam("1", "f", kStart + 1h);
  cam["SourceConfig"] = {{"ImagePreview_RequestedAt", Stamp(tutil::Now() - 61min)}, {"ImagePreview_Mode", "Fast"}};
  ASSERT_TRUE(Apply(json::array({cam})));
  EXPECT_TRUE(log->Contains("Image preview off, Ch: 1"));
  EXPECT_EQ(Ch(0).previewCaptureInterval.load(), 0s);
  EXPECT_EQ(Ch(0).EffectiveCaptureInterval(), 10min);
  // Off stays off without another line.
  log->Clear();
  cam["ConfigTimestamp"] = Stamp(kStart + 2h);
  ASSERT_TRUE(Apply(json::array({cam})));
  EXPECT_FALSE(log->Contains("Image preview"));
}

}  // namespace

namespace {

TEST_F(ChannelConfig, FeedStatesAndRequests) {
  json inactive = Feed("f", "PT10M");
  inactive["Feed"]["Requests"]["RequestInstances_Image"][0]["IsActive"] = false;
  json noInterval = Feed("f", "PT10M");
  noInterval["Feed"]["Requests"]["RequestInstances_Image"][0].erase("Accept_Interval");
  json noRequests = Feed("f", "PT10M");
  noRequests["Feed"]["Requests"]["RequestInstances_Image"] = json::array();

  struct Step {
    const char* name;
    json answer;
    Duration wantInterval;
    const char* wantLine;  // must be logged in this step (nullptr: none)
    bool wantSetFI;        // a "Set, FI" line in this step
  };
  const Step steps[] = {
      {"not capturing, from 0: no Set line", Feed("f", "PT10M", "", std::nullopt, "Paused"), 0s,
       "Feed capture disabled, Ch: 1", false},
      {"capturing", Feed("f", "PT10M"), 10min, "Set, FI: 10m0s, Ch: 1", true},
      {"not capturing, from 10 min: cleared without a Set line", Feed("f", "PT10M", "", std::nullopt, "Paused"), 0s,
       "Feed capture disabled, Ch: 1", false},
      {"capturing again", Feed("f", "PT10M"), 10min, "Set, FI: 10m0s, Ch: 1", true},
      {"request not active: disabled", inactive, 0s, "Set, FI: disabled, Ch: 1", true},
      {"request not active while already 0: no Set line", inactive, 0s, "Request not active, Ch: 1", false},
      {"capturing 1 min", Feed("f", "PT1M"), 1min, "Set, FI: 1m0s, Ch: 1", true},
      {"no interval text", noInterval, 0s, "Request disabled, Ch: 1", true},
      {"no requests", noRequests, 0s, "Feed has no requests, Ch: 1", false},
      {"no feed at all", json::object(), 0s, "Feed capture disabled, Ch: 1", false},
      {"capturing 1 min again", Feed("f", "PT1M"), 1min, "Set, FI: 1m0s, Ch: 1", true},
      {"unparsable interval counts as 0", Feed("f", "every ten minutes"), 0s, "Set, FI: disabled, Ch: 1", true},
  };
  json cams = json::array({Cam("1", "f", kStart)});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    log->Clear();
    SetFeed("f", s.answer);
    ASSERT_TRUE(Apply(cams));
    EXPECT_EQ(Ch(0).feedCaptureInterval.load(), s.wantInterval);
    if (s.wantLine != nullptr) {
      EXPECT_TRUE(log->Contains(s.wantLine)) << log->Text();
    }
    EXPECT_EQ(log->Contains("Set, FI: "), s.wantSetFI) << log->Text();
  }
  // A feed that stops capturing also forgets the last frame time.
  SetFeed("f", Feed("f", "PT10M", "", kStart - 1min));
  ASSERT_TRUE(Apply(cams));
  EXPECT_EQ(Ch(0).lastFrameAt.load(), kStart - 1min);
  SetFeed("f", Feed("f", "PT10M", "", std::nullopt, "Paused"));
  ASSERT_TRUE(Apply(cams));
  EXPECT_TRUE(tutil::IsZero(Ch(0).lastFrameAt.load()));
}

TEST_F(ChannelConfig, OffsetIsLimitedToHalfTheInterval) {
  struct Case {
    const char* interval;
    const char* offset;
    Duration want;
  };
  const Case cases[] = {
      {"PT10M", "PT7M", 5min}, {"PT10M", "-PT7M", -5min}, {"PT10M", "PT3M", 3min},
      {"PT10M", "PT5M", 5min}, {"PT1H", "PT7M", 7min},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interval) + " " + c.offset);
    std::string feed = "f" + std::to_string(++n);
    SetFeed(feed, Feed(feed, c.interval, c.offset));
    json cams = json::array({Cam(std::to_string(n), feed, kStart)});
    log->Clear();
    ASSERT_TRUE(Apply(cams));
    EXPECT_EQ(Ch(0).feedCaptureIntervalOffset.load(), c.want);
    EXPECT_TRUE(log->Contains(tutil::Sprintf("Set, FIOffset: %s, Ch: %d", c.want, n))) << log->Text();
    // Sent again unchanged: not set or logged again.
    log->Clear();
    ASSERT_TRUE(Apply(cams));
    EXPECT_FALSE(log->Contains("FIOffset")) << log->Text();
  }
}

TEST_F(ChannelConfig, DetachAndDisabledCameras) {
  SetFeed("f", Feed("f", "PT10M"));
  ASSERT_TRUE(Apply(json::array({Cam("1", "f", kStart)})));
  auto ch = Channels()->at(0);
  ch->isRunning.store(true);
  ch->offlineStateETag.store(std::string("e1"));
  size_t queries = srv.RequestCount();

  // Detached while running: tag dropped, feedID cleared, feedID_Stable kept, hint logged.
  ASSERT_TRUE(Apply(json::array({Cam("1", "", kStart + 1s)})));
  EXPECT_EQ(ch->feedID.load(), std::nullopt);
  EXPECT_EQ(ch->feedID_Stable.load(), std::optional<std::string>("f"));
  EXPECT_EQ(ch->offlineStateETag.load(), std::nullopt);
  EXPECT_TRUE(log->Contains("Offline, remove source config, Fid: f, Ch: 1"));
  EXPECT_TRUE(log->Contains("No feed selected, Ch: 1"));
  EXPECT_EQ(ch->EffectiveCaptureInterval(), 0s);
  EXPECT_EQ(srv.RequestCount(), queries) << "a detached channel queries no feed";

  // With a device identifier the hint points at the portal.
  zddriver::ZSConfig held;
  held.ZDID = "dev-42";
  driver.store.Restore(held);
  log->Clear();
  ASSERT_TRUE(Apply(json::array({Cam("1", "", kStart + 1s)})));
  EXPECT_TRUE(log->Contains("No feed selected! Set here :  ")) << log->Text();
  EXPECT_TRUE(log->Contains("/mystuff?s=devices&q=dev-42"));

  // A disabled camera is attached but not queried.
  json disabled = Cam("1", "f", kStart + 2s);
  disabled["State"] = "Disabled";
  ASSERT_TRUE(Apply(json::array({disabled})));
  EXPECT_EQ(ch->feedID.load(), std::optional<std::string>("f"));
  EXPECT_EQ(srv.RequestCount(), queries);
  EXPECT_FALSE(ch->ShouldRun());
}

TEST_F(ChannelConfig, OfflineCycleKeepsThePreviousListWithoutACachedFeed) {
  SetFeed("f1", Feed("f1", "PT10M"));
  SetFeed("f2", Feed("f2", "PT30M"));
  ASSERT_TRUE(Apply(json::array({Cam("1", "f1", kStart), Cam("2", "f2", kStart)})));
  auto before = Channels();
  ASSERT_EQ(before->size(), 2u);

  // Offline: the first feed answers, the second does not and nothing is cached for it. A third,
  // new camera listed after it is never built.
  SetFeed("f1", Feed("f1", "PT5M"));
  DropFeed("f2");
  log->Clear();
  json three = json::array({Cam("1", "f1", kStart + 1s), Cam("2", "f2", kStart), Cam("3", "f1", kStart)});
  EXPECT_FALSE(Apply(three, /*online=*/false));
  EXPECT_EQ(Channels(), before) << "the channel list is not replaced";
  EXPECT_TRUE(log->Contains("Query feed error, Ch: 2, Err: "));
  EXPECT_TRUE(log->Contains("Offline, no feed config. Fid: f2, Ch: 2"));
  EXPECT_EQ(before->at(0)->feedCaptureInterval.load(), 5min) << "channels before the failure keep their changes";
  EXPECT_EQ(before->at(1)->feedCaptureInterval.load(), 30min);

  // With the second feed cached the same cycle goes through and uses it.
  zindorapisv2::FeedInfo cached;
  ASSERT_TRUE(zindorapisv2::DecodeJSONInto(Feed("f2", "PT20M").dump(), cached).has_value());
  ASSERT_TRUE(driver.offline.SetFeedInfo("f2", &cached));
  log->Clear();
  EXPECT_TRUE(Apply(three, /*online=*/false));
  ASSERT_EQ(Channels()->size(), 3u);
  EXPECT_EQ(Channels()->at(1), before->at(1));
  EXPECT_TRUE(log->Contains("Offline, feed config. Mode: FeedSchedule, No inst., Fid: f2, Ch: 2")) << log->Text();
  EXPECT_EQ(Channels()->at(1)->feedCaptureInterval.load(), 20min);
}

TEST_F(ChannelConfig, OfflineTagProtocol) {
  json schedule = WithOfflineInstances(Feed("f", "PT10M"), kOfflineScheduleE1);
  json unchanged = WithOfflineInstances(Feed("f", "PT10M"), {{"Etag", "e1"}, {"State", "Unchanged"}});
  json disabled = Feed("f", "PT10M");
  disabled["Feed"]["Requests"]["RequestInstances_Image"][0]["OfflineInstances"] = {{"State", "Disabled"}};
  json cams = json::array({Cam("1", "f", kStart)});

  // No tag yet: "*" on the first query, then nothing for 60 s, then "*" again.
  SetFeed("f", Feed("f", "PT10M"));
  ASSERT_TRUE(Apply(cams));
  EXPECT_EQ(TagOfQuery(0), std::optional<std::string>("*"));
  EXPECT_TRUE(log->Contains("Offline, query feed config, Fid: f, Ch: 1"));
  clock->Advance(59s);
  ASSERT_TRUE(Apply(cams));
  EXPECT_EQ(TagOfQuery(1), std::nullopt);
  clock->Advance(1s);
  SetFeed("f", schedule);
  log->Clear();
  ASSERT_TRUE(Apply(cams));
  EXPECT_EQ(TagOfQuery(2), std::optional<std::string>("*"));
  // The schedule arrives: tag e1, feed information cached, file to be written.
  EXPECT_EQ(Ch(0).offlineStateETag.load(), std::optional<std::string>("e1"));
  EXPECT_TRUE(log->Contains("Offline, changed, State: Enabled, ETag: e1, InsC: 1, IntC: 1, Fid: f, Ch: 1"))
      << log->Text();
  {
    const std::optional<zddriver::OfflineConfig> cache = driver.offline.Snapshot();
    ASSERT_TRUE(cache && cache->FeedInfoResponses);
    EXPECT_EQ(cache->FeedInfoResponses->size(), 1u);
  }

  // With a tag: nothing for 10 minutes, then the tag.
  clock->Advance(10min);
  SetFeed("f", unchanged);
  ASSERT_TRUE(Apply(cams));
  EXPECT_EQ(TagOfQuery(3), std::nullopt);
  clock->Advance(1s);
  log->Clear();
  ASSERT_TRUE(Apply(cams));
  EXPECT_EQ(TagOfQuery(4), std::optional<std::string>("e1"));
  // "Unchanged" keeps the stored entry and the tag.
  EXPECT_TRUE(log->Contains("Offline, unchanged, State: Unchanged, ETag: e1, Fid: f, Ch: 1")) << log->Text();
  EXPECT_EQ(Ch(0).offlineStateETag.load(), std::optional<std::string>("e1"));
  const std::optional<zddriver::OfflineConfig> cache = driver.offline.Snapshot();
  ASSERT_TRUE(cache && cache->FeedInfoResponses);
  ASSERT_EQ(cache->FeedInfoResponses->size(), 1u);
  const auto& kept = cache->FeedInfoResponses->front();
  EXPECT_EQ(kept.Feed->Requests->RequestInstancesImage->front().OfflineInstances->ETag,
            std::optional<std::string>("e1"));

  // An offline cycle uses the cached schedule: 5 minutes (the window opened in January).
  DropFeed("f");
  log->Clear();
  ASSERT_TRUE(Apply(cams, /*online=*/false));
  EXPECT_TRUE(log->Contains(
      "Offline, feed config. Mode: FeedSchedule, State: Enabled, ETag: e1, InsC: 1, IntC: 1, Fid: f, Ch: 1"))
      << log->Text();
  EXPECT_TRUE(log->Contains("Offline mode, schedule on. Ch: 1"));
  EXPECT_EQ(Ch(0).feedCaptureInterval.load(), 5min);
  EXPECT_FALSE(log->Contains("Offline, changed")) << "an offline cycle never writes the cache";

  // "Disabled" drops the tag but still stores the feed; offline the online request runs.
  SetFeed("f", disabled);
  clock->Advance(11min);
  log->Clear();
  ASSERT_TRUE(Apply(cams));
  EXPECT_EQ(Ch(0).offlineStateETag.load(), std::nullopt);
  EXPECT_TRUE(log->Contains("Offline, changed, State: Disabled, ETag: null, Fid: f, Ch: 1")) << log->Text();
  EXPECT_EQ(Ch(0).feedCaptureInterval.load(), 10min);
  DropFeed("f");
  log->Clear();
  ASSERT_TRUE(Apply(cams, /*online=*/false));
  EXPECT_TRUE(log->Contains("Offline mode, offline operation disabled by feed. Ch: 1")) << log->Text();
  EXPECT_EQ(Ch(0).feedCaptureInterval.load(), 10min);
}

// An offline cycle whose feed query still gets through: an "Unchanged" answer to the offered tag
// means the cached schedule holds, so that schedule is followed (not "schedule off").
TEST_F(ChannelConfig, UnchangedAnswerInAnOfflineCycleFollowsTheCachedSchedule) {
  json schedule = WithOfflineInstances(Feed("f", "PT10M"), kOfflineScheduleE1);
  json unchanged = WithOfflineInstances(Feed("f", "PT10M"), {{"Etag", "e1"}, {"State", "Unchanged"}});
  json cams = json::array({Cam("1", "f", kStart)});
  SetFeed("f", schedule);
  ASSERT_TRUE(Apply(cams));
  ASSERT_EQ(Ch(0).offlineStateETag.load(), std::optional<std::string>("e1"));
  EXPECT_EQ(Ch(0).feedCaptureInterval.load(), 10min);

  // Ten minutes on the tag is offered again; the ping failed but the feed answers "Unchanged".
  SetFeed("f", unchanged);
  clock->Advance(10min + 1s);
  log->Clear();
  ASSERT_TRUE(Apply(cams, /*online=*/false));
  EXPECT_EQ(TagOfQuery(1), std::optional<std::string>("e1"));
  EXPECT_TRUE(log->Contains("Offline mode, schedule on. Ch: 1")) << log->Text();
  EXPECT_FALSE(log->Contains("Offline mode, schedule off."));
  EXPECT_EQ(Ch(0).feedCaptureInterval.load(), 5min);
  EXPECT_EQ(Ch(0).offlineStateETag.load(), std::optional<std::string>("e1")) << "the tag stays";
}

// ConfigId is the channel's identity: a later camera with the same one (two absent ones count
// as the same) is refused instead of sharing, and flipping, the first camera's channel. Each
// refusal is logged once, in the cycle where it appears.
TEST_F(ChannelConfig, CamerasWithTheSameConfigIdAreRefused) {
  SetFeed("f1", Feed("f1", "PT10M"));
  SetFeed("f2", Feed("f2", "PT30M"));
  json a = Cam("a", "f1", kStart), b = Cam("b", "f2", kStart);
  b["ConfigId"] = a["ConfigId"];
  json noIdA = Cam("x", "f1", kStart), noIdB = Cam("y", "f2", kStart);
  noIdA.erase("ConfigId");
  noIdB.erase("ConfigId");
  struct Case {
    const char* name;
    json cameras;
    const char* refusedLine;
  };
  const std::vector<Case> cases = {
      {"duplicated ConfigId", json::array({a, b}), "Camera refused, ConfigId used by an earlier camera: cfg-a, Ch: b"},
      {"two absent ConfigIds", json::array({noIdA, noIdB}),
       "Camera refused, ConfigId used by an earlier camera: (none), Ch: y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    for (int cycle = 0; cycle < 4; cycle++) {
      ASSERT_TRUE(Apply(c.cameras));
      clock->Advance(15s);
    }
    ASSERT_EQ(Channels()->size(), 1u);
    EXPECT_EQ(Ch(0).feedID.load(), std::optional<std::string>("f1")) << "the first camera keeps its channel";
    EXPECT_EQ(log->Count("Attached to Fid"), 1) << log->Text();
    EXPECT_EQ(log->Count(c.refusedLine), 1) << log->Text();
    EXPECT_EQ(Ch(0).feedCaptureInterval.load(), 10min);
    // The duplicate goes away and comes back: logged again.
    ASSERT_TRUE(Apply(json::array({c.cameras[0]})));
    ASSERT_TRUE(Apply(c.cameras));
    EXPECT_EQ(log->Count(c.refusedLine), 2);
  }
}

TEST_F(ChannelConfig, NoCaptureAndAlwaysOnModes) {
  SetFeed("f", Feed("f", "PT10M"));
  json cam = Cam("1", "f", kStart);
  cam["ContentConfig"] = {{"OfflineCaptureMode", "NoCapture"}};
  ASSERT_TRUE(Apply(json::array({cam})));
  EXPECT_EQ(TagOfQuery(0), std::nullopt) << "NoCapture never asks for a schedule";
  EXPECT_EQ(Ch(0).feedCaptureInterval.load(), 10min) << "online the mode changes nothing";
  ASSERT_TRUE(Apply(json::array({cam}), /*online=*/false));
  EXPECT_EQ(Ch(0).feedCaptureInterval.load(), 0s);
  EXPECT_TRUE(log->Contains("Camera offline capture disabled, Ch: 1"));
  EXPECT_EQ(srv.RequestCount(), 1u) << "no feed query for NoCapture while offline";

  // AlwaysOn5Min: every 5 minutes while offline, whatever the feed asks.
  cam["ConfigTimestamp"] = Stamp(kStart + 1s);
  cam["ContentConfig"]["OfflineCaptureMode"] = "AlwaysOn5Min";
  json inactive = Feed("f", "PT1H");
  inactive["Feed"]["Requests"]["RequestInstances_Image"][0]["IsActive"] = false;
  SetFeed("f", inactive);
  ASSERT_TRUE(Apply(json::array({cam}), /*online=*/false));
  EXPECT_EQ(Ch(0).feedCaptureInterval.load(), 5min);
}

}  // namespace
