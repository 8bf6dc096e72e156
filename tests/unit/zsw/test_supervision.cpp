// The supervision loop's rules on the fake clock: heartbeat watchdog, reboot and restart
// requests (3- and 12-minute conditions, "dev" builds, --disabledevicereboot, platforms),
// reboot after long capture failure, and the stop wait.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "appidentity/appidentity.hpp"
#include "settings/worker_settings.hpp"
#include "support/identity.hpp"
#include "support/temp_dir.hpp"
#include "tutil/clock.hpp"
#include "tutil/exit_status.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zsw/startup_update.hpp"
#include "zsw/supervision.hpp"

using namespace std::chrono_literals;
using tutil::ExitStatus;

namespace {

// Tests arrange the fixture's fields and the process-wide zsw globals, build a supervisor with
// Make, and drive it through checkOnce, runLoop or stopSequence. The hooks Make installs only
// count calls or hand back fixture fields, so a reboot or update shows up as a counter. The clock
// is in auto-advance mode: a wait adds its length to virtual time and returns at once. checkOnce
// returns true while the loop should go on and false when it should end. Tests that move the clock
// refresh the heartbeat afterwards, since a stale one would trip the watchdog instead of the rule
// under test.
tutil::Time T0() { return tutil::FromCivilUTC(2026, 3, 1, 10, 0, 0); }

class SupervisionTest : public ::testing::Test {
 protected:
  testsupport::LoopbackEndpoints endpoints;
  testsupport::TempDir tmp;
  tutil::ScopedFakeClock clock{T0()};
  tutil::ScopedLogCapture log;
  const tutil::MonoTime startMono = tutil::MonoNow();  // the worker's start, at T0
  std::unique_ptr<zddriver::DeviceLifetimeState> owned;
  zddriver::DeviceLifetimeState* d = nullptr;
  int reboots = 0;
  int updates = 0;
  int freeMemoryReturns = 0;
  tutil::MonoTime failingSince{};
  bool ignorable = false;
  tutil::Duration failureInterval{0};
  std::optional<testsupport::ScopedIdentity> identity;

  zsw::Supervisor Make() {
    zsw::SupervisionHooks h;
    h.update = [this](bool) {
      updates++;
      d->update.NoteCheckStarted();
    };
    h.reboot = [this] { reboots++; };
    h.rebootOnFailureInterval = [this] { return failureInterval; };
    h.captureFailingSince = [this] { return failingSince; };
    h.lastCaptureErrorIgnorable = [this] { return ignorable; };
    h.returnFreeMemory = [this] { freeMemoryReturns++; };
    return zsw::Supervisor{*d, h};
  }

  // The settings of a worker started at T0 (no update check since).
  settings::WorkerSettings Settings() const {
    settings::WorkerSettings s;
    s.SetDataDir(tmp.path());
    s.workerStartedAt = T0();
    s.workerStartedMono = startMono;
    return s;
  }
  // A running driver (its tasks not started) with the settings.
  void Renew(const settings::WorkerSettings& s) {
    owned.reset(zddriver::NewZS(s));
    d = owned.get();
    d->run.Begin();
  }
  void SetUp() override { Renew(Settings()); }
  void Build(const char* buildType, const char* platform) {
    identity.emplace(testsupport::IdentityChanges{.buildType = buildType, .platform = platform});
  }
  // Keeps the heartbeat fresh as the query loop would.
  void Beat() { d->run.Beat(tutil::MonoNow()); }

  // A row of the reboot and restart request tables.
  struct RequestCase {
    const char* name;
    const char* buildType;
    const char* platform;
    bool disableReboot;
    tutil::Duration sinceStart;         // time of the check after the worker start
    tutil::Duration requestAfterStart;  // request time relative to the worker start
    bool want;
  };
  // Identity, options and a fresh heartbeat at the row's check time; the update check is not due.
  // Returns the request time of the row.
  tutil::Time Arrange(const RequestCase& c) {
    Build(c.buildType, c.platform);
    clock->Set(T0() + c.sinceStart);
    settings::WorkerSettings s = Settings();
    s.options.DisableDeviceReboot = c.disableReboot;
    s.workerStartedMono = tutil::MonoNow() - c.sinceStart;  // rows may set the clock back
    Renew(s);
    Beat();
    d->update.NoteCheckStarted();
    return T0() + c.requestAfterStart;
  }
};

// The heartbeat is stored once at T0 and never refreshed, so it ages as the loop's own waits
// advance the clock, until runLoop returns by itself.
TEST_F(SupervisionTest, HeartbeatWatchdogAfterFifteenMinutes) {
  Build("prod", "linux");
  Beat();
  auto sup = Make();
  sup.runLoop();
  EXPECT_EQ(sup.exitCode, ExitStatus::HeartbeatWatchdog);
  EXPECT_TRUE(log->Contains("Heartbeat watchdog triggered, restarting.."));
  tutil::Duration ran = tutil::Since(T0());
  // Elapsed time equals the heartbeat's age here. The upper bound leaves ten seconds for the pass
  // that notices the expiry.
  EXPECT_GT(ran, 15min);
  EXPECT_LE(ran, 15min + 10s);
}

// The wall clock steps (a board without a clock battery corrected by NTP, or a bad time source):
// the watchdog and the update period measure time that passed, not the wall clock's jumps.
TEST_F(SupervisionTest, WallClockStepsTripNoWatchdogAndKeepTheUpdatePeriod) {
  struct Case {
    const char* name;
    tutil::Duration step;
  } cases[] = {
      {"forward to 2100", tutil::Sub(tutil::FromCivilUTC(2100, 1, 1, 0, 0, 0), T0())},
      {"back an hour", -1h},
      {"back a day", -24h},
  };
  Build("prod", "linux");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    updates = 0;
    clock->Advance(1min);
    Beat();
    d->update.NoteCheckStarted();
    auto sup = Make();
    clock->StepWall(c.step);
    EXPECT_TRUE(sup.checkOnce());
    EXPECT_EQ(sup.exitCode, ExitStatus::Ok);
    EXPECT_FALSE(log->Contains("Heartbeat watchdog triggered"));
    EXPECT_EQ(updates, 0) << "no update check before its period";
    for (int pass = 0; pass < 31; pass++) {  // 5 min 10 s of passes
      clock->Advance(10s);
      Beat();
      ASSERT_TRUE(sup.checkOnce()) << pass;
    }
    EXPECT_EQ(updates, 1) << "one update check after its period";
    clock->StepWall(-c.step);
  }
}

// A late start's forced update that is quick: installed before the driver starts, no time lost.
TEST_F(SupervisionTest, QuickStartUpdateEndsBeforeTheDriverStarts) {
  Build("prod", "linux");
  const tutil::MonoTime before = tutil::MonoNow();
  auto beside = zsw::StartUpdateBeside([this] { d->update.installedUpdate.store(true); });
  EXPECT_FALSE(beside->Running());
  EXPECT_TRUE(d->update.installedUpdate.load());
  EXPECT_EQ(tutil::MonoNow(), before);
  EXPECT_FALSE(log->Contains("Update still under way"));
}

// A late start's forced update whose download trickles in for ten minutes: the station starts
// after 30 s, no periodic check runs beside the attempt, and the attempt either stages its update
// (which ends the loop with status 14) or ends at once when the worker stops.
TEST_F(SupervisionTest, SlowStartUpdateGoesOnBesideTheStation) {
  Build("prod", "linux");
  for (bool stopMidway : {false, true}) {
    SCOPED_TRACE(stopMidway ? "stopped while downloading" : "download completes");
    d->update.installedUpdate.store(false);
    d->update.stopRequest = tutil::NewStopSignal();
    log->Clear();
    tutil::ScopedFakeClock manual(T0(), false);
    settings::WorkerSettings s = Settings();
    s.workerStartedMono = tutil::MonoNow() - 1h;  // no check for an hour: the periodic check is due
    Renew(s);
    auto stop = d->update.stopRequest;
    auto attempt = [this, stop] {
      for (int s = 0; s < 600; s++)
        if (!tutil::WaitFor(1s, stop)) return;  // a stop ends the download at once
      d->update.installedUpdate.store(true);
    };
    std::shared_ptr<zsw::UpdateBeside> beside;
    std::atomic<bool> started{false};
    std::thread start([&] {
      beside = zsw::StartUpdateBeside(attempt);
      started = true;
    });
    // One second at a time, each time until the download waits again (and the start has either
    // gone on or waits too).
    auto step = [&](const std::function<bool()>& parked) {
      const int waits = manual->WaitCount();
      manual->Advance(1s);
      ASSERT_TRUE(manual->AwaitDueWaits());
      while (manual->WaitCount() == waits || !parked()) std::this_thread::sleep_for(100us);
    };
    const tutil::MonoTime t0 = tutil::MonoNow();
    ASSERT_TRUE(manual->AwaitWaiters(2));  // the start's wait and the download
    for (int s = 0; s < 120 && !started; s++) step([&] { return started || manual->Waiters() >= 2; });
    const bool startedInTime = started;
    if (!startedInTime) stop->Fire();  // the start is held back: end the download so the test ends
    start.join();
    ASSERT_TRUE(startedInTime) << "the station did not start within 2 minutes of the download";
    EXPECT_EQ(tutil::Since(t0), tutil::Duration(30s)) << "the station starts after 30 s";
    EXPECT_EQ(log->Count("Update first: capture, pings and pairing wait for it, at most 30s"), 1);
    EXPECT_EQ(log->Count("Update still under way, the station starts meanwhile; it installs when done."), 1);
    ASSERT_TRUE(beside->Running());

    auto sup = Make();
    sup.updateBeside = beside;
    Beat();
    EXPECT_TRUE(sup.checkOnce());
    EXPECT_EQ(updates, 0) << "no periodic check beside the running attempt";
    if (!stopMidway) {
      for (int s = 30; s < 599; s++) step([&] { return manual->Waiters() >= 1; });
      manual->Advance(1s);  // the last second: the download is done
      for (int i = 0; i < 5000 && beside->Running(); i++) std::this_thread::sleep_for(1ms);
      ASSERT_FALSE(beside->Running());
      Beat();
      EXPECT_FALSE(sup.checkOnce()) << "the staged update ends the loop";
    }
    tutil::SetClock(&*clock);  // the stop sequence on the auto-advancing clock
    sup.stopSequence();
    EXPECT_FALSE(beside->Running());
    EXPECT_EQ(sup.exitCode, stopMidway ? ExitStatus::Ok : ExitStatus::UpdateStaged);
    EXPECT_FALSE(log->Contains("No stop, aborting.."));
    updates = 0;
  }
}

TEST_F(SupervisionTest, RebootRequestRules) {
  const std::vector<RequestCase> cases = {
      {"prod before 12 minutes ignores it", "prod", "linux", false, 11min, 1min, false},
      {"prod after 12 minutes answers", "prod", "linux", false, 13min, 1min, true},
      {"dev answers at once", "dev", "linux", false, 1min, 30s, true},
      {"request before the start is never answered", "dev", "linux", false, 20min, -1min, false},
      {"--disabledevicereboot suppresses it", "prod", "linux", true, 13min, 1min, false},
      {"waas never reboots", "prod", "waas", false, 13min, 1min, false},
      {"axis reboots", "prod", "axis", false, 13min, 1min, true},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const tutil::Time at = Arrange(c);
    d->requests.RequestReboot(at);
    reboots = 0;
    log->Clear();
    auto sup = Make();
    EXPECT_TRUE(sup.checkOnce());
    EXPECT_EQ(reboots, c.want ? 1 : 0);
    EXPECT_EQ(log->Contains("Answering reboot request.."), c.want);
    EXPECT_EQ(tutil::IsZero(d->requests.RebootRequestedAt()), c.want) << "answered requests are cleared";
  }
}

TEST_F(SupervisionTest, NewRebootRequestWaitsThreeMinutesAfterTheLastReboot) {
  Build("prod", "linux");
  clock->Set(T0() + 20min);
  Beat();
  d->update.NoteCheckStarted();
  auto sup = Make();
  d->requests.RequestReboot(T0() + 19min);
  EXPECT_TRUE(sup.checkOnce());
  EXPECT_EQ(reboots, 1);
  clock->Advance(1min);
  d->requests.RequestReboot(tutil::Now());
  Beat();
  EXPECT_TRUE(sup.checkOnce());
  EXPECT_EQ(reboots, 1) << "less than 3 minutes since this worker rebooted";
  clock->Advance(2min + 10s);
  Beat();
  EXPECT_TRUE(sup.checkOnce());
  EXPECT_EQ(reboots, 2);
}

TEST_F(SupervisionTest, RestartRequestRules) {
  const std::vector<RequestCase> cases = {
      {"prod before 12 minutes", "prod", "linux", false, 11min, 1min, false},
      {"prod after 12 minutes", "prod", "linux", false, 13min, 1min, true},
      {"dev at once", "dev", "linux", false, 1min, 30s, true},
      {"before the start", "prod", "linux", false, 20min, -1min, false},
      {"--disabledevicereboot does not apply", "prod", "linux", true, 13min, 1min, true},
      {"waas restarts", "prod", "waas", false, 13min, 1min, true},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const tutil::Time at = Arrange(c);
    d->requests.RequestAppRestart(at);
    auto sup = Make();
    EXPECT_EQ(sup.checkOnce(), !c.want);
    EXPECT_EQ(sup.exitCode, c.want ? ExitStatus::AppRestartRequested : ExitStatus::Ok);
    EXPECT_EQ(reboots, 0);
  }
}

TEST_F(SupervisionTest, RebootAfterLongCaptureFailure) {
  struct Case {
    const char* name; bool ignorable; tutil::Duration failingFor; tutil::Duration interval; bool disable; bool want;
  };
  const std::vector<Case> cases = {
      {"failing longer than the interval", false, 31min, 30min, false, true},
      {"failing shorter than the interval", false, 29min, 30min, false, false},
      {"UnableToFocus-like failures never reboot", true, 10h, 30min, false, false},
      {"no interval configured", false, 10h, 0s, false, false},
      {"--disabledevicereboot", false, 31min, 30min, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build("prod", "linux");
    settings::WorkerSettings s = Settings();
    s.options.DisableDeviceReboot = c.disable;
    Renew(s);
    clock->Set(T0() + 13h);
    Beat();
    d->update.NoteCheckStarted();
    ignorable = c.ignorable;
    failingSince = tutil::MonoNow() - c.failingFor;
    failureInterval = c.interval;
    reboots = 0;
    auto sup = Make();
    EXPECT_TRUE(sup.checkOnce());
    EXPECT_EQ(reboots, c.want ? 1 : 0);
    EXPECT_FALSE(log->Contains("Answering reboot request.."));
  }
}

TEST_F(SupervisionTest, PeriodicUpdateCheckByInterval) {
  Build("prod", "linux");
  auto sup = Make();
  clock->Set(T0() + 4min);
  Beat();
  EXPECT_TRUE(sup.checkOnce());
  EXPECT_EQ(updates, 0);
  // One second past five minutes makes the check due, while the pass at four minutes left the
  // counter at 0.
  clock->Set(T0() + 5min + 1s);
  Beat();
  EXPECT_TRUE(sup.checkOnce());
  EXPECT_EQ(updates, 1);
  d->update.installedUpdate.store(true);
  clock->Advance(6min);
  Beat();
  EXPECT_FALSE(sup.checkOnce()) << "a staged update ends the loop";
  // The exit code for a staged update is read after stopSequence, not straight after the pass that
  // ended the loop.
  sup.stopSequence();
  EXPECT_EQ(sup.exitCode, ExitStatus::UpdateStaged);
}

TEST_F(SupervisionTest, FreeMemoryGoesBackEveryTenMinutes) {
  Build("prod", "linux");
  settings::WorkerSettings s = Settings();
  s.updateCheckIntervalMinutes = 24 * 60;  // keep the update check out of the way
  Renew(s);
  auto sup = Make();
  // Ten-second passes over 35 minutes: returns at 10, 20 and 30 minutes after the first pass.
  std::vector<int> minutesOfReturns;
  for (int pass = 0; pass <= 35 * 6; pass++) {
    clock->Set(T0() + pass * 10s);
    Beat();
    const int seen = freeMemoryReturns;
    ASSERT_TRUE(sup.checkOnce());
    if (freeMemoryReturns != seen) minutesOfReturns.push_back(pass / 6);
  }
  EXPECT_EQ(minutesOfReturns, (std::vector<int>{10, 20, 30}));
}

TEST_F(SupervisionTest, StopWaitGivesUpAfter35Seconds) {
  Build("prod", "linux");
  d->run.SetQueryLoopActive(true);  // a task that never ends
  auto sup = Make();
  tutil::Time before = tutil::Now();
  sup.stopSequence();
  EXPECT_EQ(sup.exitCode, ExitStatus::StopTimeout);
  EXPECT_TRUE(log->Contains("Waiting for stop.."));
  EXPECT_TRUE(log->Contains("No stop, aborting.."));
  EXPECT_TRUE(log->Contains(", Stopped. ExitCode: 20"));
  tutil::Duration waited = tutil::Since(before);
  EXPECT_GT(waited, 35s);
  EXPECT_LT(waited, 37s);
  EXPECT_FALSE(d->run.ShouldRun());
}

TEST_F(SupervisionTest, StopOfAnIdleDriverExitsWithTheHolder) {
  Build("prod", "linux");
  auto sup = Make();
  sup.stopSequence();
  EXPECT_EQ(sup.exitCode, ExitStatus::Ok);
  // isRunning was not set in this test, so there is no task to wait for and the waiting message
  // must be absent.
  EXPECT_FALSE(log->Contains("Waiting for stop.."));
  EXPECT_TRUE(log->Contains("zsw, " + appidentity::GetAppPackageName() + ", Stopped. ExitCode: 0"));
}

TEST_F(SupervisionTest, StopSignalWakesTheLoop) {
  Build("prod", "linux");
  Beat();
  auto sup = Make();
  d->Stop();
  tutil::Time before = tutil::Now();
  sup.runLoop();
  // A wait that ran its course would have moved the auto-advancing clock, so an unchanged time
  // shows that none did.
  EXPECT_EQ(tutil::Now(), before) << "a stopped driver ends the loop without waiting";
  EXPECT_EQ(sup.exitCode, ExitStatus::Ok);
}

}  // namespace
