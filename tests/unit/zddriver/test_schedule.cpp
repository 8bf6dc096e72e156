// The clock-aligned capture schedule of a camera channel, driven by a fake clock.
#include <gtest/gtest.h>

#include <memory>

#include "tutil/clock.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/source_sink_state.hpp"
#include "zindor-apis-v2/models/models.hpp"

using namespace std::chrono_literals;
using tutil::Duration;
using tutil::Time;
using zddriver::SourceSinkLifetimeState;

namespace {

// Keeps the schedule cases on one UTC day, so that aligned moments fall on round clock times
// (12:10 for 10 min, 06:00 for 6 h). ns serves the cases that need a time just off a whole second.
Time At(int h, int m, int s, int64_t ns = 0) { return tutil::FromCivilUTC(2024, 3, 5, h, m, s, ns); }

// Without an argument SourceConfig stays empty, which stands for a camera that carries no preview
// request time. Channel must stay "1", because the expected schedule texts end in "Ch: 1".
std::shared_ptr<zindorapisv2::DeviceCameraConfig> Camera(std::optional<Time> previewReqAt = std::nullopt) {
  auto cam = std::make_shared<zindorapisv2::DeviceCameraConfig>();
  cam->Channel = "1";
  cam->ConfigID = "cfg-1";
  if (previewReqAt) {
    // SourceConfig holds nothing until emplace() fills it, so this has to come before the write
    // through the arrow below.
    cam->SourceConfig.emplace();
    cam->SourceConfig->ImagePreviewReqAt = previewReqAt;
  }
  return cam;
}

// The defaults describe an attached channel without preview, capture error or stagger, so a row
// names only what differs. The rows use designated initializers, which C++ requires in declaration
// order: moving a field here breaks the rows that name it.
struct ScheduleCase {
  const char* name = "";
  Time now{};
  Duration interval{0};
  Duration offset{0};
  // A time later than now, even by 1 ns, is expected to act like Time{}. At 12:09:00 a last frame
  // at 12:09:00.000000001 would otherwise round to 12:10 and be due at 12:20; the row wants the
  // 12:10 moment, 1 minute away.
  Time lastFrameAt{};  // Time{}: never delivered a frame
  // Raises the limit for skipping an overdue moment: the two rows at 12:14:40 differ only in this
  // flag, and one waits 5m20s for 12:20 while the other captures at once.
  bool captureError = false;
  // Only the index is set by the test; the channel's sameSourceCount keeps its initial value.
  int sameSourceIndex = 0;
  bool attached = true;
  // Preview: interval, time of the last preview frame and age of the preview request.
  Duration preview{0};
  Time lastPreviewFrameAt{};
  // Has an effect only when preview is above zero, since otherwise the camera gets no request time
  // at all.
  Duration previewAge{0};

  // Can differ from the wait in the text: with index 2 the returned wait is 3m2s while the text
  // still reads "Wait: 3m0s".
  Duration wantWait{0};            // NextFrameIn (with the stagger)
  const char* wantLog = nullptr;    // exact "Next frm" text; nullptr: only wantLogPart is checked
  const char* wantLogPart = nullptr;  // fragment that must appear (nullptr: none)
  // The preview interval still stored after the call. An expired request clears it, so the 61 min
  // row starts with 10 s and ends with 0.
  Duration wantPreviewAfter{0};
};

// Unset lastFrameAt: the due moment lies at the start of the clock, so the wait is hugely
// negative; the exact value only matters by its sign.
constexpr Duration kHugeNegative = Duration(-1);

// The due moment is the last frame rounded to the nearest aligned moment, plus one interval. With
// 10 min, a frame at 12:04:59 counts for 12:00 and the next is due at 12:10, while one at 12:05:00
// counts for 12:10 and the next is due at 12:20. An offset moves the aligned moments themselves:
// with 2 min, a frame at 12:02:10 counts for 12:02 and the next is due at 12:12. R in the text is
// the wait divided by the interval, so 6 of 10 minutes reads 0.60.
TEST(Schedule, NextFrameTable) {
  // The overdue rows fit one rule: the missed moment is given up for the next one (FB) when the
  // share of the interval already gone exceeds B. At 12:27 that share is 0.7, below 0.8, so the
  // channel captures now; at 12:28:30 it is 0.85, so it waits. B drops to 0.45 while last frame
  // plus interval is still ahead: 12:04:59 plus 10 min is 12:14:59, so at 12:14:40 a share of 0.47
  // is enough to wait. Long intervals also cap the fallback wait itself: 50 min is accepted, 65
  // min is not.
  const ScheduleCase cases[] = {
      {.name = "aligned to the clock, not to the last frame",
       .now = At(12, 4, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 0, 3),
       .wantWait = 6min, .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: 6m0s, R: 0.60, CI: 10m0s, Ch: 1"},
      {.name = "just before half-way counts for the earlier moment",
       .now = At(12, 5, 30), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 4, 59),
       .wantWait = 4min + 30s, .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: 4m30s, R: 0.45, CI: 10m0s, Ch: 1"},
      {.name = "exactly half-way counts for the later moment",
       .now = At(12, 6, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 5, 0),
       .wantWait = 14min, .wantLog = "Next frm, TS: 2024-03-05T12:20:00Z, Wait: 14m0s, R: 1.40, CI: 10m0s, Ch: 1"},
      {.name = "offset within half the interval shifts the moments",
       .now = At(12, 3, 0), .interval = 10min, .offset = 2min, .lastFrameAt = At(12, 2, 10),
       .wantWait = 9min,
       .wantLog = "Next frm, TS: 2024-03-05T12:12:00Z, Wait: 9m0s, R: 0.90, BO: 2m0s, CI: 10m0s, Ch: 1"},
      {.name = "negative offset",
       .now = At(12, 9, 0), .interval = 10min, .offset = -2min, .lastFrameAt = At(12, 8, 30),
       .wantWait = 9min,
       .wantLog = "Next frm, TS: 2024-03-05T12:18:00Z, Wait: 9m0s, R: 0.90, BO: -2m0s, CI: 10m0s, Ch: 1"},
      {.name = "offset beyond half the interval is ignored but still shown",
       .now = At(12, 3, 0), .interval = 10min, .offset = 6min, .lastFrameAt = At(12, 2, 10),
       .wantWait = 7min,
       .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: 7m0s, R: 0.70, BO: 6m0s, CI: 10m0s, Ch: 1"},
      {.name = "overdue, next moment 0.3 away: capture now",
       .now = At(12, 27, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 0, 1),
       .wantWait = -17min, .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: -17m0s, R: -1.70, CI: 10m0s, Ch: 1"},
      {.name = "overdue, next moment 0.15 away: wait for it",
       .now = At(12, 28, 30), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 0, 1),
       .wantWait = 1min + 30s,
       .wantLog = "Next frm, TS: 2024-03-05T12:30:00Z, Wait: 1m30s, R: 0.15, FB, CI: 10m0s, Ch: 1"},
      {.name = "aligned overdue but unaligned not yet: B 0.45 waits 0.53 of an interval",
       .now = At(12, 14, 40), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 4, 59),
       .wantWait = 5min + 20s,
       .wantLog = "Next frm, TS: 2024-03-05T12:20:00Z, Wait: 5m20s, R: 0.53, FB, CI: 10m0s, Ch: 1"},
      {.name = "same with a capture error pending: B 0.8, capture now",
       .now = At(12, 14, 40), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 4, 59), .captureError = true,
       .wantWait = -(4min + 40s),
       .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: -4m40s, R: -0.47, CI: 10m0s, Ch: 1"},
      {.name = "unaligned overdue by 1 s is below the -300 ns limit: B 0.8, capture now",
       .now = At(12, 15, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 4, 59),
       .wantWait = -5min, .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: -5m0s, R: -0.50, CI: 10m0s, Ch: 1"},
      {.name = "fallback of 65 min is never chosen (6 h interval, 0.18 away)",
       .now = At(10, 55, 0), .interval = 6h, .offset = 0s, .lastFrameAt = At(0, 0, 1),
       .wantWait = -(4h + 55min),
       .wantLog = "Next frm, TS: 2024-03-05T06:00:00Z, Wait: -4h55m0s, R: -0.82, CI: 6h0m0s, Ch: 1"},
      {.name = "fallback of 50 min is chosen (6 h interval)",
       .now = At(11, 10, 0), .interval = 6h, .offset = 0s, .lastFrameAt = At(0, 0, 1),
       .wantWait = 50min,
       .wantLog = "Next frm, TS: 2024-03-05T12:00:00Z, Wait: 50m0s, R: 0.14, FB, CI: 6h0m0s, Ch: 1"},
      {.name = "never delivered, next moment 0.6 away: capture now",
       .now = At(12, 4, 0), .interval = 10min, .offset = 0s, .lastFrameAt = Time{},
       .wantWait = kHugeNegative, .wantLog = nullptr, .wantLogPart = "CI: 10m0s, Ch: 1"},
      {.name = "never delivered, next moment 0.1 away: wait for it",
       .now = At(12, 9, 0), .interval = 10min, .offset = 0s, .lastFrameAt = Time{},
       .wantWait = 1min, .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: 1m0s, R: 0.10, FB, CI: 10m0s, Ch: 1"},
      {.name = "last frame an hour ahead (clock stepped back) counts as never delivered: capture now",
       .now = At(12, 4, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(13, 4, 0),
       .wantWait = kHugeNegative, .wantLog = nullptr, .wantLogPart = "CI: 10m0s, Ch: 1"},
      {.name = "last frame ahead, next moment 0.1 away: wait for it",
       .now = At(12, 9, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 9, 0, 1),
       .wantWait = 1min, .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: 1m0s, R: 0.10, FB, CI: 10m0s, Ch: 1"},
      {.name = "stagger adds whole seconds to a waiting channel, not to the text",
       .now = At(12, 7, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 0, 3), .sameSourceIndex = 2,
       .wantWait = 3min + 2s, .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: 3m0s, R: 0.30, CI: 10m0s, Ch: 1"},
      {.name = "stagger leaves an overdue wait alone",
       .now = At(12, 10, 5), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 0, 1), .sameSourceIndex = 2,
       .wantWait = -5s, .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: -5s, R: -0.01, CI: 10m0s, Ch: 1"},
      {.name = "wait text truncated to milliseconds",
       .now = At(12, 4, 0, 456700), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 0, 3),
       .wantWait = 6min - 456700ns,
       .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: 5m59.999s, R: 0.60, CI: 10m0s, Ch: 1"},
      {.name = "preview: one interval after the last preview frame, no text",
       .now = At(12, 4, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 0, 3), .preview = 10s,
       .lastPreviewFrameAt = At(12, 3, 56), .previewAge = 10min,
       .wantWait = 6s, .wantLog = "", .wantPreviewAfter = 10s},
      {.name = "preview: a last preview frame ahead of the clock counts as none, due now",
       .now = At(12, 4, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 0, 3), .preview = 10s,
       .lastPreviewFrameAt = At(13, 3, 56), .previewAge = 10min,
       .wantWait = kHugeNegative, .wantLog = "", .wantPreviewAfter = 10s},
      {.name = "preview requested 61 min ago expires: the feed schedule applies again",
       .now = At(12, 4, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 0, 3), .preview = 10s,
       .lastPreviewFrameAt = At(12, 3, 56), .previewAge = 61min,
       .wantWait = 6min, .wantLog = "Next frm, TS: 2024-03-05T12:10:00Z, Wait: 6m0s, R: 0.60, CI: 10m0s, Ch: 1",
       .wantPreviewAfter = 0s},
      {.name = "detached: no effective interval, unaligned wait, no text",
       .now = At(12, 4, 0), .interval = 10min, .offset = 0s, .lastFrameAt = At(12, 0, 3), .attached = false,
       .wantWait = -(3min + 57s), .wantLog = ""},
  };

  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock has to be in place before the channel is filled, because the preview request and
    // the capture error below are set relative to it. A new clock and channel per row keep an
    // expired preview or a stored error from reaching the next row.
    tutil::ScopedFakeClock clock(c.now);
    SourceSinkLifetimeState ch;
    ch.camera.store(Camera(c.preview > 0s ? std::optional<Time>(c.now - c.previewAge) : std::nullopt));
    // Leaving feedID unset is what detaches the channel. Its effective interval is then 0 although
    // 10 min is stored, so the wait is simply last frame minus now: 12:00:03 - 12:04:00 = -3m57s.
    if (c.attached) ch.feedID.store(std::string("feed-1"));
    ch.feedCaptureInterval.store(c.interval);
    ch.feedCaptureIntervalOffset.store(c.offset);
    ch.lastFrameAt.store(c.lastFrameAt);
    ch.previewCaptureInterval.store(c.preview);
    ch.lastPreviewFrameAt.store(c.lastPreviewFrameAt);
    ch.sameSourceIndex.store(c.sameSourceIndex);
    // The error time is kept on the monotonic clock, unlike the frame times, so it must be derived
    // from MonoNow() and not from c.now.
    if (c.captureError) ch.captureErrorAt.store(tutil::MonoNow() - 30min);

    // Called once per row, since the call can itself change the channel by clearing an expired
    // preview interval.
    zddriver::NextFrameWait got = ch.NextFrameIn();
    // kHugeNegative is a marker and is not compared as a wait. Such a row must be overdue by more
    // than a year and must not have chosen the fallback moment.
    if (c.wantWait == kHugeNegative) {
      EXPECT_LT(got.wait, -24h * 365);
      EXPECT_EQ(got.logText.find("FB, "), std::string::npos);
    } else {
      // Comparing the formatted text makes a mismatch readable, but the check is only as fine as
      // what FormatDuration prints.
      EXPECT_EQ(tutil::FormatDuration(got.wait), tutil::FormatDuration(c.wantWait));
    }
    if (c.wantLog != nullptr) {
      EXPECT_EQ(got.logText, c.wantLog);
    }
    if (c.wantLogPart != nullptr) {
      EXPECT_NE(got.logText.find(c.wantLogPart), std::string::npos) << got.logText;
    }
    EXPECT_EQ(ch.previewCaptureInterval.load(), c.wantPreviewAfter);
    // Reading the schedule waits for nothing and takes no time.
    EXPECT_EQ(tutil::Now(), c.now);
  }
}

// Channels reach a shared aligned moment one second apart, or closer when that would take them
// past 40 % of the interval: a frame taken 45 % of an interval late or more is taken for a later
// moment.
TEST(Schedule, StaggerFitsIntoHalfTheInterval) {
  // The expected values are the smaller of index seconds and index/count of 40 % of the interval.
  // For 7 of 8 at 15 s that is min(7 s, 6 s * 7/8) = 5250 ms; for 2 of 3 at 10 min the 2 s are far
  // below the cap. Scaling by index/count, instead of cutting off at 40 %, keeps the channels of a
  // long list apart from each other.
  struct Case {
    int index, count;
    Duration interval, want;
  } cases[] = {
      {0, 3, 10min, 0s},  {2, 3, 10min, 2s},  {5, 6, 15s, 5s}, {6, 7, 15s, Duration(6s) * 6 / 7}, {7, 8, 15s, 5250ms},
      {99, 100, 15s, 5940ms}, {10, 100, 15s, 600ms}, {2, 1, 10min, 2s},  // a count below the index
      {5, 10, 0s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.count));
    EXPECT_EQ(zddriver::StaggerOf(c.index, c.count, c.interval), c.want);
    // A zero interval gives a zero stagger, which could not pass the strict comparison below.
    if (c.interval > 0s) {
      EXPECT_LT(zddriver::StaggerOf(c.index, c.count, c.interval), c.interval * 45 / 100);
    }
  }
}

// One channel is changed step by step, so each check depends on the stores before it and the
// blocks cannot be reordered freely.
TEST(Schedule, EffectiveIntervalAndPredicates) {
  tutil::ScopedFakeClock clock(At(12, 0, 0));
  SourceSinkLifetimeState ch;
  ch.camera.store(Camera());
  // The interval is stored before the feed is attached, to show that the interval alone does not
  // make the channel capture.
  ch.feedCaptureInterval.store(10min);
  EXPECT_EQ(ch.EffectiveCaptureInterval(), 0s) << "detached";
  EXPECT_FALSE(ch.ShouldCapture());
  ch.feedID.store(std::string("f"));
  EXPECT_EQ(ch.EffectiveCaptureInterval(), 10min);
  EXPECT_TRUE(ch.ShouldCapture());
  EXPECT_FALSE(ch.IsPreviewCapture());
  // This camera has no preview request time, and the preview interval still counts: only a known
  // request time that is too old ends a preview.
  ch.previewCaptureInterval.store(1s);
  EXPECT_EQ(ch.EffectiveCaptureInterval(), 1s) << "preview wins";
  EXPECT_TRUE(ch.IsPreviewCapture());
  // The preview has to be cleared first; it would win over the feed interval and hide the negative
  // value under test.
  ch.previewCaptureInterval.store(0s);
  ch.feedCaptureInterval.store(-1min);
  EXPECT_EQ(ch.EffectiveCaptureInterval(), 0s) << "negative interval";
}

// The limit is a strict comparison: a request made at 12:00 is still on at 13:00:00 and off one
// nanosecond later.
TEST(Schedule, PreviewExpiresOnlyAfterMoreThanOneHour) {
  const Time req = At(12, 0, 0);
  tutil::ScopedFakeClock clock(req + 1h);
  SourceSinkLifetimeState ch;
  ch.camera.store(Camera(req));
  ch.previewCaptureInterval.store(10s);
  EXPECT_EQ(ch.PreviewCaptureIntervalEffective(), 10s) << "exactly one hour is still on";
  clock->Advance(1ns);
  EXPECT_EQ(ch.PreviewCaptureIntervalEffective(), 0s);
  // Stays off even if the clock were set back: only the configuration apply turns it on.
  clock->Set(req + 10min);
  // At 12:10 the request is only 10 minutes old, so its age alone would allow the preview again.
  // The result stays 0 because the expired read above dropped the stored interval.
  EXPECT_EQ(ch.PreviewCaptureIntervalEffective(), 0s);
}

}  // namespace

namespace {

// NextGlobalFrameIn: the wait of the LAST other running channel in list order.
TEST(Schedule, NextGlobalFrameInTakesTheLaterChannelInTheList) {
  tutil::ScopedFakeClock clock(At(12, 4, 0));
  // Builds an attached 10 min channel, so each wait follows from lastFrame alone. Without the
  // feedID the interval would count as 0 and the waits would no longer be aligned.
  auto make = [](const char* configID, Time lastFrame, bool running) {
    auto ch = std::make_shared<SourceSinkLifetimeState>();
    auto cam = std::make_shared<zindorapisv2::DeviceCameraConfig>();
    cam->Channel = configID;
    cam->ConfigID = configID;
    ch->camera.store(cam);
    ch->feedID.store(std::string("feed"));
    ch->feedCaptureInterval.store(10min);
    ch->lastFrameAt.store(lastFrame);
    ch->isRunning.store(running);
    return ch;
  };
  auto asking = make("a", At(12, 0, 0), true);
  auto longWait = make("b", At(12, 0, 0), true);   // due 12:10 -> 6 min
  // Has the same last frame as d, so if it were counted the list {longWait, stopped} would give -4
  // min instead of 6 min.
  auto stopped = make("c", At(11, 50, 0), false);   // not running: never counts
  auto shortWait = make("d", At(11, 50, 0), true);  // due 12:00 overdue; next moment 0.6 away -> -4 min
  // A channel whose camera record carries the very same stored identifier as the asking one.
  auto sameRecord = std::make_shared<SourceSinkLifetimeState>();
  // Both channels now point to one camera record. The channel is marked running and has neither
  // feed nor last frame, so only the identifier can exclude it; if it were counted, the 6 min
  // expected from longWait would become a hugely negative wait.
  sameRecord->camera.store(asking->camera.load());
  sameRecord->isRunning.store(true);

  struct Case {
    const char* name;
    zddriver::SourceSinkList list;
    bool wantFound;
    Duration wantWait;
  };
  // Each list is built so that a wrong rule gives another number: taking the smallest wait would
  // turn the first row into -4 min, and taking the first channel found would turn the second into
  // 6 min. An overdue wait is passed on as it is, not raised to zero.
  const Case cases[] = {
      {"later of two running channels wins, not the smallest wait", {asking, shortWait, longWait}, true, 6min},
      {"order reversed", {longWait, asking, shortWait}, true, -4min},
      {"stopped channel is skipped", {longWait, stopped}, true, 6min},
      {"only the asking channel", {asking}, false, 0s},
      {"same stored identifier counts as the asking channel", {longWait, sameRecord}, true, 6min},
      {"no channels", {}, false, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The asking channel need not be in the list, as in the rows with the stopped channel and the
    // shared record.
    zddriver::GlobalFrameWait got = zddriver::NextGlobalFrameInList(c.list, *asking);
    // found is checked on its own because a wait of 0 with no other channel would look the same as
    // a channel due right now.
    EXPECT_EQ(got.found, c.wantFound);
    EXPECT_EQ(tutil::FormatDuration(got.wait), tutil::FormatDuration(c.wantWait));
  }
}

}  // namespace
