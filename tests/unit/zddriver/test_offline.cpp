// Offline operation: the offline request rules and the feed cache of the station file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/worker_settings.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/offline_state.hpp"
#include "zindor-apis-v2/models/json.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using tutil::Time;

namespace {

// A decode failure is recorded with EXPECT rather than ASSERT because the helper has to return a
// value. The calling test is then marked failed but carries on with whatever was decoded.
zindorapisv2::ImageCaptureRequestInstance Request(const json& j) {
  zindorapisv2::ImageCaptureRequestInstance r;
  EXPECT_TRUE(zindorapisv2::DecodeJSONInto(j.dump(), r).has_value());
  return r;
}

// Online request PT10M / PT1M offset, not active, with the given offline schedule.
json WithSchedule(const json& offline) {
  // The request starts inactive, so a later IsActive of true can only come from
  // ApplyOfflineRequest. The one minute offset differs from the 30 seconds of the first schedule
  // instance, which shows whether an expected offset came from the online request or from the
  // schedule.
  json r = {{"Accept_Interval", "PT10M"}, {"Accept_Interval_Offset", "PT1M"}, {"IsActive", false}};
  // A null argument leaves the key out altogether, which is a different input from a schedule
  // whose State is Disabled. The cases below expect both to end the same way.
  if (!offline.is_null()) r["OfflineInstances"] = offline;
  return r;
}

// Windows refer to these entries by position. Entry 1 has no offset on purpose: when it is chosen
// the online offset must be cleared, not kept, so a matched instance replaces both values
// together.
const json kInstances = json::array({{{"Accept_Interval", "PT5M"}, {"Accept_Interval_Offset", "PT30S"}},
                                     {{"Accept_Interval", "PT1H"}}});

// Each row runs twice, with and without detailed logging, and must give the same interval both
// times. ApplyOfflineRequest takes no time argument, so the row's time reaches it through the fake
// clock.
TEST(Offline, RequestSubstitution) {
  struct Case {
    const char* name;
    const char* now;
    const char* mode;
    json offline;
    std::optional<std::string> wantInterval, wantOffset;
    const char* wantLine;  // nullptr: no line
  };
  // The two windows touch at noon on 29 February 2024 and end together at the start of March, so
  // any time in that month falls in exactly one of them. There is no State key, and the schedule
  // is still expected to be followed.
  const json febWindows = {{"Instances", kInstances},
                           {"Intervals", json::array({{{"StartAt", "2024-02-01T00:00:00Z"},
                                                       {"EndAt", "2024-02-29T12:00:00Z"}, {"Instance", 0}},
                                                      {{"StartAt", "2024-02-29T12:00:00Z"},
                                                       {"EndAt", "2024-03-01T00:00:00Z"}, {"Instance", 1}}})}};
  // Without an EndAt the window never runs out, so a date in July 2025 still matches directly and
  // picks instance 1, one hour, with no mapping back to the first month.
  const json openEnded = {{"Instances", kInstances},
                          {"Intervals", json::array({{{"StartAt", "2024-02-01T00:00:00Z"}, {"Instance", 1}}})}};
  // A matched window sets interval and offset from its instance. When no usable window is found,
  // only the interval becomes PT0S and the online offset PT1M stays. The AlwaysOn modes likewise
  // change the interval alone. For a run-out schedule, 31 March 18:00 becomes 29 February 18:00,
  // which is past noon and so gives PT1H, while 06:00 on that day gives PT5M. The UnknownMode row
  // shows that an unrecognised mode is handled like FeedSchedule.
  const Case cases[] = {
      {"always on 1 min ignores the schedule", "2024-03-05T12:00:00Z", "AlwaysOn1Min", febWindows, "PT1M", "PT1M",
       nullptr},
      {"always on 5 min", "2024-03-05T12:00:00Z", "AlwaysOn5Min", json(), "PT5M", "PT1M", nullptr},
      {"always on 10 min", "2024-03-05T12:00:00Z", "AlwaysOn10Min", json(), "PT10M", "PT1M", nullptr},
      {"always on 1 hour", "2024-03-05T12:00:00Z", "AlwaysOn1Hour", json(), "PT1H", "PT1M", nullptr},
      {"no schedule: online request, forced active", "2024-03-05T12:00:00Z", "FeedSchedule", json(), "PT10M", "PT1M",
       "Offline mode, offline operation disabled by feed. Ch: 1"},
      {"schedule disabled by the feed", "2024-03-05T12:00:00Z", "FeedSchedule", json({{"State", "Disabled"}}),
       "PT10M", "PT1M", "Offline mode, offline operation disabled by feed. Ch: 1"},
      {"inside the first window", "2024-02-10T08:00:00Z", "FeedSchedule", febWindows, "PT5M", "PT30S",
       "Offline mode, schedule on. Ch: 1"},
      {"inside the second window, absent offset stays absent", "2024-02-29T18:00:00Z", "FeedSchedule", febWindows,
       "PT1H", std::nullopt, "Offline mode, schedule on. Ch: 1"},
      {"before every window", "2024-01-10T08:00:00Z", "FeedSchedule", febWindows, "PT0S", "PT1M",
       "Offline mode, schedule off. Ch: 1"},
      {"run out: 31 March maps to 29 February 2024 (leap year), second window", "2024-03-31T18:00:00Z",
       "FeedSchedule", febWindows, "PT1H", std::nullopt, "Offline mode, schedule on. Ch: 1"},
      {"run out: 31 March maps to 29 February, morning is in the first window", "2024-03-31T06:00:00Z",
       "UnknownMode", febWindows, "PT5M", "PT30S", "Offline mode, schedule on. Ch: 1"},
      {"open-ended last window is never moved", "2025-07-31T06:00:00Z", "FeedSchedule", openEnded, "PT1H",
       std::nullopt, "Offline mode, schedule on. Ch: 1"},
      {"window pointing at a missing instance", "2024-02-10T08:00:00Z", "FeedSchedule",
       json({{"Instances", kInstances},
             {"Intervals", json::array({{{"StartAt", "2024-02-01T00:00:00Z"}, {"Instance", 7}}})}}),
       "PT0S", "PT1M", "Offline mode, schedule off. Ch: 1"},
      {"window without an instance index", "2024-02-10T08:00:00Z", "FeedSchedule",
       json({{"Instances", kInstances}, {"Intervals", json::array({{{"StartAt", "2024-02-01T00:00:00Z"}}})}}),
       "PT0S", "PT1M", "Offline mode, schedule off. Ch: 1"},
      {"empty window list", "2024-02-10T08:00:00Z", "FeedSchedule",
       json({{"Instances", kInstances}, {"Intervals", json::array()}}), "PT0S", "PT1M",
       "Offline mode, schedule off. Ch: 1"},
  };
  // 2023 is no leap year: the same run-out schedule maps 31 March onto 28 February.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Time now{};
    {
      // The row's time text is turned into a Time by decoding it as the Last_At field of a model
      // type, so it goes through the same JSON time parsing as feed data.
      zindorapisv2::PayloadStats p;
      ASSERT_TRUE(zindorapisv2::DecodeJSONInto(json({{"Last_At", c.now}}).dump(), p).has_value());
      now = *p.LastAt;
    }
    // The clock is installed per row and released at the end of the loop body, so no row sees the
    // time of the one before.
    tutil::ScopedFakeClock clock(now);
    tutil::ScopedLogCapture log;
    auto req = Request(WithSchedule(c.offline));
    zddriver::ApplyOfflineRequest(req, c.mode, /*detailedLog=*/true, "1");
    // This holds for every row, including those with interval PT0S: an offline schedule that is
    // off shows in the interval, not in the active flag.
    EXPECT_EQ(req.IsActive, std::optional<bool>(true));
    EXPECT_EQ(req.AcceptInterval, c.wantInterval);
    EXPECT_EQ(req.AcceptIntervalOffset, c.wantOffset);
    if (c.wantLine != nullptr) {
      EXPECT_TRUE(log->Contains(c.wantLine)) << log->Text();
    } else {
      // Only the AlwaysOn rows get here. They must write nothing at all, even with detailed
      // logging on.
      EXPECT_EQ(log->Text(), "");
    }
    // Without the detailed-log switch the same rules apply silently.
    tutil::ScopedLogCapture quiet;
    // The first call changed its request in place, so the second run needs a freshly decoded one.
    // Reusing the old one would feed an already substituted interval back in.
    auto again = Request(WithSchedule(c.offline));
    zddriver::ApplyOfflineRequest(again, c.mode, /*detailedLog=*/false, "1");
    EXPECT_EQ(again.AcceptInterval, c.wantInterval);
    EXPECT_EQ(quiet->Text(), "");
  }
}

// This is the counterpart of the leap year rows above. The day is limited to the length of the
// month the windows start in, so 31 becomes 28 here where it became 29 for 2024.
TEST(Offline, RunOutScheduleUsesTheDaysOfItsFirstMonth) {
  // Windows of February 2023 (28 days): 31 March 2023 maps to 28 February, inside the last day's
  // window.
  const json windows = {{"Instances", kInstances},
                        {"Intervals", json::array({{{"StartAt", "2023-02-01T00:00:00Z"},
                                                    {"EndAt", "2023-02-28T00:00:00Z"}, {"Instance", 0}},
                                                   {{"StartAt", "2023-02-28T00:00:00Z"},
                                                    {"EndAt", "2023-03-01T00:00:00Z"}, {"Instance", 1}}})}};
  // 31 March 10:00 becomes 28 February 10:00, which lies between the second window's start at
  // midnight and its end on 1 March. That selects instance 1 and so PT1H; the first window would
  // have given PT5M.
  tutil::ScopedFakeClock clock(tutil::FromCivilUTC(2023, 3, 31, 10, 0, 0));
  auto req = Request(WithSchedule(windows));
  zddriver::ApplyOfflineRequest(req, "FeedSchedule", false, "1");
  EXPECT_EQ(req.AcceptInterval, std::optional<std::string>("PT1H"));
}

// The interval is what tells two records with the same Id apart, as with f1 and f1b in the cache
// test.
zindorapisv2::FeedInfo FeedNamed(const std::string& id, const std::string& interval = "PT1M") {
  zindorapisv2::FeedInfo fi;
  json j = {{"Feed", {{"Id", id}, {"FeedState", "Capture"},
                      {"Requests", {{"RequestInstances_Image", json::array({{{"Accept_Interval", interval}}})}}}}}};
  EXPECT_TRUE(zindorapisv2::DecodeJSONInto(j.dump(), fi).has_value());
  return fi;
}

std::vector<std::string> CachedIDs(zddriver::DeviceLifetimeState& d) {
  std::vector<std::string> ids;
  const std::optional<zddriver::OfflineConfig> cache = d.offline.Snapshot();
  if (!cache || !cache->FeedInfoResponses) return ids;
  for (const auto& fi : *cache->FeedInfoResponses) ids.push_back(fi.Feed->ID.value_or("?"));
  return ids;
}

TEST(Offline, FeedCache) {
  tutil::ScopedLogCapture log;
  zddriver::DeviceLifetimeState d{settings::WorkerSettings{}};
  auto f1 = FeedNamed("f1"), f2 = FeedNamed("f2"), f1b = FeedNamed("f1", "PT2M");

  EXPECT_FALSE(d.offline.SetFeedInfo("", &f1)) << "empty feed identifier";
  EXPECT_FALSE(d.offline.Snapshot().has_value());
  EXPECT_FALSE(d.offline.SetFeedInfo("f1", nullptr)) << "removing from no cache";
  EXPECT_FALSE(d.offline.Snapshot().has_value());
  EXPECT_FALSE(d.offline.Cleanup({})) << "no cache list";

  EXPECT_TRUE(d.offline.SetFeedInfo("f1", &f1));
  EXPECT_TRUE(d.offline.SetFeedInfo("f2", &f2));
  EXPECT_EQ(CachedIDs(d), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_TRUE(d.offline.SetFeedInfo("f1", &f1b)) << "replaced in place";
  EXPECT_EQ(CachedIDs(d), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(
      d.offline.Snapshot()->FeedInfoResponses->front().Feed->Requests->RequestInstancesImage->front().AcceptInterval,
      std::optional<std::string>("PT2M"));
  EXPECT_FALSE(d.offline.SetFeedInfo("f9", nullptr)) << "removing an unknown feed";
  EXPECT_TRUE(d.offline.SetFeedInfo("f2", nullptr));
  EXPECT_EQ(CachedIDs(d), (std::vector<std::string>{"f1"}));
  EXPECT_TRUE(d.offline.SetFeedInfo("f2", &f2));
  EXPECT_TRUE(d.offline.SetFeedInfo("f3", &f2));  // stored under f2's record: Feed.ID decides lookups

  // Every cached feed still in use: nothing changes, nothing is logged.
  d.offline.ClearChanged();
  EXPECT_FALSE(d.offline.Cleanup({"f1", "f2", "other"}));
  EXPECT_FALSE(d.offline.Changed());
  EXPECT_FALSE(log->Contains("Offline, remove feed config"));
  // Only f1 in use: the others go, listed in brackets.
  EXPECT_TRUE(d.offline.Cleanup({"f1"}));
  EXPECT_TRUE(d.offline.Changed());
  EXPECT_EQ(CachedIDs(d), (std::vector<std::string>{"f1"}));
  EXPECT_TRUE(log->Contains("Offline, remove feed config, Fids: [f2 f2]")) << log->Text();
}

// A replacement counts as a change (and so asks for a write of the station file) only when an
// offline cycle would follow the new entry differently; it is stored in either case.
TEST(Offline, FeedCacheReplacementChangesOnlyWhatOfflineCyclesFollow) {
  auto feed = [](const json& inst, const char* state = "Capture") {
    zindorapisv2::FeedInfo fi;
    json j = {{"Feed", {{"Id", "f1"}, {"FeedState", state}, {"Requests", {{"RequestInstances_Image", json::array({inst})}}}}}};
    EXPECT_TRUE(zindorapisv2::DecodeJSONInto(j.dump(), fi).has_value());
    return fi;
  };
  const json base = {{"Accept_Interval", "PT1M"}, {"IsActive", true}, {"OfflineInstances", {{"State", "Disabled"}}},
                     {"ImageRequest", {{"ResponseTiming", {{"Last_AtSource_At", "2024-03-05T12:00:00Z"}}}}}};
  auto with = [&](const char* key, const json& v) {
    json j = base;
    j[key] = v;
    return j;
  };
  struct Case {
    const char* name;
    zindorapisv2::FeedInfo next;
    bool wantChange;
  };
  const std::vector<Case> cases = {
      {"the same answer", feed(base), false},
      {"only a later frame", feed(with("ImageRequest", {{"ResponseTiming", {{"Last_AtSource_At", "2024-03-05T12:01:00Z"}}}})), false},
      {"only another query time", feed(with("QueryTime", "2024-03-05T12:01:00Z")), false},
      {"another interval", feed(with("Accept_Interval", "PT5M")), true},
      {"another offset", feed(with("Accept_Interval_Offset", "PT10S")), true},
      {"no longer active", feed(with("IsActive", false)), true},
      {"a schedule instead of Disabled", feed(with("OfflineInstances", {{"State", "Enabled"}, {"Etag", "e1"}})), true},
      {"the feed stopped capturing", feed(base, "Idle"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zddriver::DeviceLifetimeState d{settings::WorkerSettings{}};
    auto first = feed(base);
    ASSERT_TRUE(d.offline.SetFeedInfo("f1", &first)) << "a new entry";
    EXPECT_EQ(d.offline.SetFeedInfo("f1", &c.next), c.wantChange);
    EXPECT_EQ(d.offline.Snapshot()->FeedInfoResponses->front(), c.next) << "the entry is replaced either way";
  }
}

TEST(Offline, FeedIDsInUseAndCachedLookup) {
  tutil::ScopedFakeClock clock(tutil::FromCivilUTC(2024, 3, 5, 12, 0, 0));
  zddriver::DeviceLifetimeState d{settings::WorkerSettings{}};
  d.offline.SetAllowed(true);
  auto mk = [&](const char* stable, std::optional<std::string> tag, bool askedJustNow, const char* mode) {
    auto ch = std::make_shared<zddriver::SourceSinkLifetimeState>(&d);
    auto cam = std::make_shared<zindorapisv2::DeviceCameraConfig>();
    if (mode != nullptr) {
      cam->ContentConfig.emplace();
      cam->ContentConfig->OfflineCaptureMode = std::string(mode);
    }
    ch->camera.store(cam);
    ch->feedID.store(std::string(stable));
    ch->feedID_Stable.store(std::string(stable));
    ch->offlineStateETag.store(tag);
    if (askedJustNow) ch->offlineStateRequestedAt.store(tutil::MonoNow());
    return ch;
  };
  zddriver::SourceSinkList list = {
      mk("a", "e1", true, nullptr),          // holds a tag
      mk("b", std::nullopt, false, nullptr),  // would ask now
      mk("c", std::nullopt, true, nullptr),   // asked a moment ago: not now
      mk("a", "e2", true, nullptr),          // same feed twice: listed once
      mk("d", std::nullopt, false, "NoCapture"),
      mk("e", std::nullopt, true, nullptr),   // asked a moment ago, follows its cached feed
  };
  list[5]->offlineFeedInfoStored.store(true);
  EXPECT_EQ(zddriver::OfflineFeedIDsInUse(list), (std::vector<std::string>{"a", "b", "e"}));
  list[5]->RemoveOfflineState();
  EXPECT_EQ(zddriver::OfflineFeedIDsInUse(list), (std::vector<std::string>{"a", "b"})) << "dropped with the tag";

  auto fb = FeedNamed("b", "PT7M");
  ASSERT_TRUE(d.offline.SetFeedInfo("b", &fb));
  auto found = zddriver::FindOfflineFeedInfo(d, *list[1]);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Feed->ID, std::optional<std::string>("b"));
  EXPECT_FALSE(zddriver::FindOfflineFeedInfo(d, *list[0]).has_value());
  list[1]->feedID.store(std::nullopt);
  EXPECT_FALSE(zddriver::FindOfflineFeedInfo(d, *list[1]).has_value()) << "detached channel";

  // Offline operation not allowed: never a tag.
  d.offline.SetAllowed(false);
  EXPECT_EQ(list[1]->GetQueryETag(true), "");
}

}  // namespace
