// The worker's state snapshot on the fake clock: written at start, then only when it changed and at
// most every 15 s, once more at the stop; and what it says about channels, buffer, tunnel and update.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "settings/worker_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tutil/clock.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/status/station_status.hpp"
#include "tutil/status/status_files.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zindor-apis-v2/models/models.hpp"
#include "zsw/status_report.hpp"

using namespace std::chrono_literals;

namespace {

tutil::Time T0() { return tutil::FromCivilUTC(2026, 3, 1, 10, 0, 0); }

class StatusReportTest : public ::testing::Test {
 protected:
  testsupport::LoopbackEndpoints endpoints;
  testsupport::TempDir tmp;
  testsupport::ScopedEnv runtime{"RUNTIME_DIRECTORY", tmp.Sub("run")};
  tutil::ScopedLogCapture log;
  std::unique_ptr<zddriver::DeviceLifetimeState> owned{zddriver::NewZS(Settings())};
  zddriver::DeviceLifetimeState* d = owned.get();

  // A worker on pd/ started at T0.
  settings::WorkerSettings Settings() const {
    settings::WorkerSettings s;
    s.SetDataDir(tmp.Sub("pd"));
    s.workerStartedAt = T0();
    return s;
  }
  void SetUp() override { tmp.WriteFile("run/.keep", ""); }
  // The snapshot as --status reads it.
  tutil::StationStatus Read() {
    tutil::FoundStatus found = tutil::FindStatus(tmp.Sub("pd"));
    EXPECT_TRUE(found.snapshot);
    return tutil::StatusFromJSON(found.snapshot.value_or("")).value_or(tutil::StationStatus{});
  }
  zddriver::SourceSinkPtr Channel(const std::string& name, bool buffer) {
    auto ch = std::make_shared<zddriver::SourceSinkLifetimeState>(d);
    auto cam = std::make_shared<zindorapisv2::DeviceCameraConfig>();
    cam->Channel = name;
    cam->SourceConfig.emplace();
    cam->SourceConfig->SourceType = "Webcam";
    if (buffer) cam->ContentConfig.emplace();
    ch->camera.store(cam);
    return ch;
  }
};

TEST_F(StatusReportTest, WrittenAtStartOnChangeAtMostEvery15sAndAtTheStop) {
  tutil::ScopedFakeClock clock{T0(), false};
  // Moves virtual time by d, which ends the task's wait: returns once the task waits again, its
  // turn done.
  auto turn = [&](tutil::Duration d) {
    const int waits = clock->WaitCount();
    clock->Advance(d);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (clock->WaitCount() == waits && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return clock->AwaitWaiters(1);
  };
  zsw::StatusReporter reporter(*d);
  reporter.Start();
  ASSERT_TRUE(clock->AwaitWaiters(1));  // the task waits for its first turn
  EXPECT_EQ(Read().writtenAt, T0());
  EXPECT_EQ(Read().state, "starting");
  EXPECT_TRUE(tutil::FindStatus(tmp.Sub("pd")).running);

  ASSERT_TRUE(turn(15s));  // a turn without a change: nothing written
  EXPECT_EQ(Read().writtenAt, T0());

  reporter.SetPhase(zsw::StatusReporter::Phase::Running);
  clock->Advance(14s);  // changed, but the next turn is 15 s after the last
  EXPECT_EQ(Read().state, "starting");
  ASSERT_TRUE(turn(1s));
  EXPECT_EQ(Read().writtenAt, T0() + 30s);
  EXPECT_EQ(Read().state, "running");

  d->answers.SetPingError("ignored while unpaired");  // not part of an unpaired device's state
  ASSERT_TRUE(turn(15s));
  EXPECT_EQ(Read().writtenAt, T0() + 30s);

  reporter.Finish(11);
  tutil::StationStatus last = Read();
  EXPECT_EQ(last.state, "stopped");
  EXPECT_EQ(last.exitCode, std::optional<int>(11));
  EXPECT_TRUE(tutil::FindStatus(tmp.Sub("pd")).running) << "the lock is the process's until it ends";
}

TEST_F(StatusReportTest, ChannelsBufferTunnelAndUpdateAsTheDriverHasThem) {
  tutil::ScopedFakeClock clock{T0(), false};  // the task waits: this test makes the turns
  auto uploaded = Channel("1", true);
  uploaded->feedID.store(std::string("feed-1"));
  uploaded->lastFrameReport.store({T0() - 20s, 4321, "uploaded"});
  auto failing = Channel("2", true);
  failing->lastFrameReport.store({T0() - 5min, 99, "buffered (upload failed: timeout)"});
  failing->captureErrorAt.store(tutil::MonoNow() - 1min);
  failing->lastCaptureError.store("no such device");
  auto recovered = Channel("3", false);
  recovered->lastCaptureError.store("an old error");  // captures work again: not shown
  d->channels.Replace({uploaded, failing, recovered});
  // Buffered frames of channels 1 and 2; temporaries and other files are not frames.
  ASSERT_EQ(d->store.BufferContentPath(), tmp.Sub("pd/contentbuffer"));
  tmp.WriteFile("pd/contentbuffer/1/feed-1/2026/03/01/a.jpg", std::string(1000, 'x'));
  tmp.WriteFile("pd/contentbuffer/2/b.jpg", std::string(24, 'x'));
  tmp.WriteFile("pd/contentbuffer/2/c.tmp", std::string(500, 'x'));
  tmp.WriteFile("pd/contentbuffer/.quarantine/2/d.jpg", std::string(500, 'x'));
  d->proxyRunTunnel.store(true);
  {
    std::lock_guard lk(d->update.mu);
    d->update.hasUpdate = true;
    d->update.updateVersion = "1.0.821";
  }
  d->update.download.active.store(true);
  d->update.download.bytes.store(300);
  d->update.download.total.store(1000);

  zsw::StatusReporter reporter(*d);
  reporter.Start();
  tutil::StationStatus s = Read();
  ASSERT_EQ(s.channels.size(), 3u);
  EXPECT_EQ(s.channels[0].channel, "1");
  EXPECT_EQ(s.channels[0].feedId, "feed-1");
  EXPECT_EQ(s.channels[0].sourceType, "Webcam");
  EXPECT_EQ(s.channels[0].lastFrameAt, T0() - 20s);
  EXPECT_EQ(s.channels[0].lastFrameBytes, 4321);
  EXPECT_EQ(s.channels[0].lastFrameFate, "uploaded");
  EXPECT_TRUE(tutil::IsZero(s.channels[0].failingSince));
  EXPECT_EQ(s.channels[1].failingSince, T0() - 1min);
  EXPECT_EQ(s.channels[1].captureError, "no such device");
  EXPECT_EQ(s.channels[1].lastFrameFate, "buffered (upload failed: timeout)");
  EXPECT_EQ(s.channels[2].captureError, "");
  EXPECT_EQ(s.bufferFrames, 2);
  EXPECT_EQ(s.bufferBytes, 1024);
  EXPECT_EQ(s.tunnel, "connecting");
  EXPECT_EQ(s.updateVersion, "1.0.821");
  EXPECT_EQ(s.updateState, "downloading");
  EXPECT_EQ(s.updateBytes, 300);
  EXPECT_EQ(s.updateTotal, 1000);
  EXPECT_FALSE(s.paired);

  // Once installed, the offer is cleared; the snapshot still names the version.
  {
    std::lock_guard lk(d->update.mu);
    d->update.hasUpdate = false;
    d->update.updateVersion.clear();
  }
  d->update.download.active.store(false);
  d->update.installedUpdate.store(true);
  d->proxyStartedAt.store(tutil::MonoNow() - 2min);
  EXPECT_TRUE(reporter.Turn());
  s = Read();
  EXPECT_EQ(s.updateVersion, "1.0.821");
  EXPECT_EQ(s.updateState, "installed");
  EXPECT_EQ(s.tunnel, "connected");
  EXPECT_EQ(s.tunnelSince, T0() - 2min);
  reporter.Finish(14);
}

TEST_F(StatusReportTest, ASecondWorkerOnTheDataFolderKeepsNoState) {
  tutil::ScopedFakeClock clock{T0(), false};
  zsw::StatusReporter first(*d);
  first.Start();
  zsw::StatusReporter second(*d);
  second.Start();
  EXPECT_TRUE(log->Contains("Status, no state kept, another worker runs on ")) << log->Text();
  EXPECT_FALSE(second.Turn());
  second.Finish(0);
  EXPECT_EQ(Read().state, "starting") << "the first one's snapshot stays";
  first.Finish(0);
}

}  // namespace
