// Channel record: labels, run predicate, error age and the smoothing of measured durations.
#include <gtest/gtest.h>

#include <memory>

#include "settings/worker_settings.hpp"
#include "tutil/clock.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/source_sink_state.hpp"
#include "zindor-apis-v2/models/models.hpp"

using namespace std::chrono_literals;
using tutil::Duration;
using tutil::Time;
using zddriver::SourceSinkLifetimeState;

namespace {

// Checks the channel record by storing values straight into its fields and reading back what it
// derives from them: labels, the run decision, the age of the last error and smoothed durations.
// Missing data has a defined answer in each case, such as "unknown" for a label or zero for an
// error age. The table-driven tests build a fresh record per row, so no channel state passes from
// one row to the next.
const Time kNow = tutil::FromCivilUTC(2024, 3, 5, 12, 0, 0);

TEST(SourceSink, Labels) {
  SourceSinkLifetimeState ch;
  EXPECT_EQ(ch.cameraChannelLabel(), "unknown");
  EXPECT_EQ(ch.feedIDLabel(), "unknown");
  auto cam = std::make_shared<zindorapisv2::DeviceCameraConfig>();
  ch.camera.store(cam);
  EXPECT_EQ(ch.cameraChannelLabel(), "unknown") << "camera without Channel";
  // A second config object is built instead of setting Channel on the one already stored, so the
  // record is given a new pointer rather than a change under the old one.
  cam = std::make_shared<zindorapisv2::DeviceCameraConfig>();
  cam->Channel = "";
  ch.camera.store(cam);
  EXPECT_EQ(ch.cameraChannelLabel(), "") << "present but empty stays empty";
  ch.feedID.store(std::string("f-9"));
  EXPECT_EQ(ch.feedIDLabel(), "f-9");
}

TEST(SourceSink, ShouldRun) {
  // One driver serves all rows, so each row must set its run state again with Begin or End.
  zddriver::DeviceLifetimeState driver{settings::WorkerSettings{}};
  struct Case {
    const char* name;
    bool withDriver, withCamera;
    std::optional<std::string> state;
    bool channelWanted, driverRuns;
    bool want;
  };
  // Each row expecting false spoils a single input of a passing row, which shows that every
  // condition can stop the channel by itself.
  const Case cases[] = {
      {"all set, State absent", true, true, std::nullopt, true, true, true},
      {"State Enabled", true, true, "Enabled", true, true, true},
      {"State Disabled", true, true, "Disabled", true, true, false},
      {"unknown state runs", true, true, "Paused", true, true, true},
      {"no camera", true, false, std::nullopt, true, true, false},
      {"no driver", false, true, std::nullopt, true, true, false},
      {"channel not wanted", true, true, std::nullopt, false, true, false},
      {"driver stopping", true, true, std::nullopt, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceSinkLifetimeState ch(c.withDriver ? &driver : nullptr);
    if (c.withCamera) {
      auto cam = std::make_shared<zindorapisv2::DeviceCameraConfig>();
      cam->State = c.state;
      ch.camera.store(cam);
    }
    ch.shouldRun.store(c.channelWanted);
    if (c.driverRuns) driver.run.Begin();
    else driver.run.End();
    EXPECT_EQ(ch.ShouldRun(), c.want);
  }
}

TEST(SourceSink, ErrorAge) {
  // The fake clock must be in place before MonoNow is read; the ages are compared exactly, so time
  // may not move in between.
  tutil::ScopedFakeClock clock(kNow);
  struct Case {
    const char* name;
    tutil::MonoTime captureErrorAt, broadcastErrorAt;
    Duration want;
  };
  const tutil::MonoTime now = tutil::MonoNow();
  // A default MonoTime stands for no error. With errors 5 and 50 minutes old, the age is 5
  // minutes.
  const Case cases[] = {
      {"no errors", tutil::MonoTime{}, tutil::MonoTime{}, 0s},
      {"capture error wins", now - 5min, now - 50min, 5min},
      {"upload error only", tutil::MonoTime{}, now - 50min, 50min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceSinkLifetimeState ch;
    ch.captureErrorAt.store(c.captureErrorAt);
    ch.broadcastErrorAt.store(c.broadcastErrorAt);
    EXPECT_EQ(ch.ErrorAge(), c.want);
  }
}

TEST(SourceSink, SmoothingOfMeasuredDurations) {
  struct Case {
    Duration old, sample, want;
  };
  // Halving each value before adding explains the last two rows: 3ns and 0ns give 1 + 0, and two
  // odd maxima lose 1ns together, while adding first would overflow.
  const Case cases[] = {
      {0s, 4s, 4s},                 // first sample taken as it is
      {-1s, 4s, 4s},                // not positive counts as none
      {4s, 2s, 3s},                 // average
      {3ns, 0ns, 1ns},              // truncated toward zero
      {tutil::kMaxDuration, tutil::kMaxDuration, tutil::kMaxDuration - 1ns},  // no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zddriver::SmoothDuration(c.old, c.sample), c.want)
        << tutil::FormatDuration(c.old) << " + " << tutil::FormatDuration(c.sample);
  }
  SourceSinkLifetimeState ch;
  // The stored time starts at zero, so 8s is kept whole and 4s then gives (8 + 4) / 2 = 6s. The
  // upload time is averaged separately and stays 1s.
  ch.AddFrameSourceTimeSample(8s);
  ch.AddFrameSourceTimeSample(4s);
  ch.AddFrameUploadTimeSample(1s);
  EXPECT_EQ(ch.frameSourceTime.load(), 6s);
  EXPECT_EQ(ch.frameUploadTime.load(), 1s);
}

}  // namespace
