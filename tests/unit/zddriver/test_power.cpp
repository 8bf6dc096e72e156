// Camera power control: predicates and derived intervals, warm-up before a due frame, power-down
// while waiting, the error power cycle at most once per interval, the shutdown steps, and the
// device reboot-on-failure interval.
#include <atomic>
#include <mutex>
#include <thread>

#include "test_upload_fakes.hpp"
#include "zddriver/power_control.hpp"
#include "zddriver/source_loop.hpp"

namespace roadtest {
namespace {

api::ExternalCallbackConfig Cmd() {
  api::ExternalCallbackConfig c;
  c.CommandPath = "/bin/true";
  return c;
}

api::DeviceCameraPowerControlConfig Power(std::optional<std::string> mode) {
  api::DeviceCameraPowerControlConfig p;
  p.ControlPower = true;
  p.PowerControlMode = std::move(mode);
  p.PowerUpCallback = Cmd();
  p.PowerDownCallback = Cmd();
  return p;
}

class PowerTest : public RoadTest {
 protected:
  zddriver::SourceSinkPtr With(api::DeviceCameraPowerControlConfig p) {
    api::DeviceCameraConfig cam;
    cam.PowerControlConfig = std::move(p);
    return Channel("1", cam);
  }
  std::vector<std::string> PowerLines() {
    std::vector<std::string> out;
    for (const auto& l : log->Lines())
      if (l.rfind("Camera ", 0) == 0 || l.rfind("Warmup", 0) == 0 || l.rfind("Got frm", 0) == 0) out.push_back(l);
    return out;
  }
};

TEST_F(PowerTest, PredicatesNeedControlPowerCallbacksAndTheMode) {
  auto on = With(Power("PowerOffAfterCapture"));
  EXPECT_TRUE(zddriver::CameraPowerUp_IsEnbled(*on));
  EXPECT_TRUE(zddriver::CameraPowerDown_IsEnbled(*on));
  EXPECT_TRUE(zddriver::PerformCameraPowerControlOnCapture(*on));
  EXPECT_FALSE(zddriver::PerformCameraPowerControlOnCapture(*With(Power("KeepOn"))));
  auto noDown = Power("PowerOffAfterCapture");
  noDown.PowerDownCallback->CommandPath.reset();
  EXPECT_TRUE(zddriver::CameraPowerUp_IsEnbled(*With(noDown)));
  EXPECT_FALSE(zddriver::CameraPowerDown_IsEnbled(*With(noDown)));
  EXPECT_FALSE(zddriver::PerformCameraPowerControlOnCapture(*With(noDown)));
  auto off = Power("PowerOffAfterCapture");
  off.ControlPower = false;
  EXPECT_FALSE(zddriver::CameraPowerUp_IsEnbled(*With(off)));
  EXPECT_EQ(zddriver::CameraPowerUp_WarmupInterval(*With(off)), tutil::Duration(0));
  EXPECT_EQ(zddriver::CameraPowerDown_TrigerInterval(*With(off)), tutil::Duration(0));
  EXPECT_FALSE(zddriver::CameraPowerUp_IsEnbled(*Channel("2")));
}

TEST_F(PowerTest, DerivedIntervalsClampAndTruncate) {
  struct Row {
    std::optional<std::string> warm, trigger, cycle;
    int warmS, triggerS, cycleS;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, std::nullopt, 1, 10, 600},
      {"PT30S", "PT1M", "PT15M", 30, 60, 900},
      {"PT10M", "P2D", "P3D", 180, 86400, 86400},
      {"PT2S", "PT12S", "PT700S", 2, 12, 700},
      {"nonsense", "nonsense", "nonsense", 1, 10, 600},
  };
  for (const auto& r : rows) {
    auto p = Power("PowerOffAfterCapture");
    p.PowerUpWarmupInterval = r.warm;
    p.PowerDownTriggerInterval = r.trigger;
    p.PowerCycleOnFailureInterval = r.cycle;
    auto ch = With(p);
    EXPECT_EQ(zddriver::CameraPowerUp_WarmupInterval(*ch), std::chrono::seconds(r.warmS)) << r.warm.value_or("-");
    EXPECT_EQ(zddriver::CameraPowerDown_TrigerInterval(*ch), std::chrono::seconds(r.triggerS));
    EXPECT_EQ(zddriver::CameraPowerDown_PowerCycleOnFailureInterval(*ch), std::chrono::seconds(r.cycleS));
  }
}

TEST_F(PowerTest, OffBetweenFramesOnAgainInTimeToWarmUp) {
  auto p = Power("PowerOffAfterCapture");
  p.PowerUpWarmupInterval = "PT30S";
  p.PowerDownTriggerInterval = "PT1M";
  auto ch = With(p);
  ch->feedCaptureInterval.store(10min);
  ch->lastFrameAt.store(drivertest::T0() - 10min);  // due at 10:00:00, camera off
  ch->shouldRun.store(true);
  ch->validateingBufferedContent = true;
  std::vector<tutil::Time> captures;
  ch->hooks.store({.source = [&](const std::string&, capture::CaptureChannel&) {
    captures.push_back(tutil::Now());
    if (captures.size() == 2) ch->shouldRun.store(false);
    capture::Bytes b(2048, 1);
    return capture::CaptureResult::Success(b);
  }, .resetCamera = {}});
  clock->Advance(-40s);  // 09:59:20: first turn powers up early
  zddriver::runSource(ch);
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0], drivertest::T0());
  EXPECT_EQ(captures[1], drivertest::T0() + 10min);
  const std::vector<std::string> want = {
      // 09:59:29 on, warm until 09:59:59, a last one-second wait keeps it on, capture at 10:00.
      "Camera power up, Ch: 1", "Warmup wait: 30s, Ch: 1", "Camera stays on, no wait.", "Got frm",
      "Camera stays on, no wait.",  // right after the capture the lead time is not positive
      "Camera power down, wait.",   // first waiting turn
      "Camera power up, Ch: 1", "Warmup wait: 30s, Ch: 1", "Camera stays on, no wait.", "Got frm",
      "Camera stays on, no wait.", "Camera power down, shutdown.",
  };
  auto got = PowerLines();
  ASSERT_EQ(got.size(), want.size()) << log->Text();
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << i << ": " << got[i];
}

// A preview requested on a camera that is off between frames, with no preview frame taken yet:
// the wait is "far in the past", and taking the warm-up from it must stay far in the past (not
// wrap to a wait of centuries), so the camera is powered up and the preview taken at once.
TEST_F(PowerTest, PreviewWithoutAPreviousPreviewFramePowersUpAndCapturesAtOnce) {
  auto p = Power("PowerOffAfterCapture");
  p.PowerUpWarmupInterval = "PT5S";
  auto ch = With(p);
  ch->feedCaptureInterval.store(10min);
  ch->lastFrameAt.store(drivertest::T0());
  ch->previewCaptureInterval.store(10s);  // lastPreviewFrameAt unset
  ch->shouldRun.store(true);
  ch->validateingBufferedContent = true;
  std::mutex mu;
  std::vector<tutil::Time> captures;
  ch->hooks.store({.source = [&](const std::string&, capture::CaptureChannel&) {
    std::lock_guard lk(mu);
    captures.push_back(tutil::Now());
    ch->shouldRun.store(false);
    return capture::CaptureResult::Success(capture::Bytes(2048, 1));
  }, .resetCamera = {}});
  std::thread t([ch] { zddriver::runSource(ch); });
  // Bounded: a loop that keeps waiting is stopped after an hour of virtual time.
  while (true) {
    {
      std::lock_guard lk(mu);
      if (!captures.empty()) break;
    }
    if (tutil::Now() > drivertest::T0() + 1h) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ch->shouldRun.store(false);
  t.join();
  ASSERT_EQ(captures.size(), 1u) << log->Text();
  EXPECT_EQ(captures[0], drivertest::T0() + 5s);  // power-up at once, then the 5 s warm-up
  EXPECT_TRUE(Has("Camera power up, Ch: 1"));
  EXPECT_EQ(Count("Up prev frm, FUT: "), 1);
  EXPECT_EQ(sender->Uploads().size(), 1u);
}

TEST_F(PowerTest, ErrorPowerCycleAtMostOncePerIntervalAndPowerUpBeforeTheNextCapture) {
  // Mode that keeps the camera on: only the error cycle switches it.
  auto ch = With(Power(std::nullopt));
  ch->feedCaptureInterval.store(1min);
  ch->lastFrameAt.store(drivertest::T0() - 1min);
  ch->shouldRun.store(true);
  ch->validateingBufferedContent = true;
  int n = 0;
  ch->hooks.store({.source = [&](const std::string&, capture::CaptureChannel&) {
    if (tutil::Now() >= drivertest::T0() + 25min) ch->shouldRun.store(false);
    n++;
    return capture::CaptureResult::Failure(capture::SourceError::General, "dead");
  }, .resetCamera = {}});
  zddriver::runSource(ch);
  // Failing for 25 minutes with the 10-minute default: cycles after 10 and after 20 minutes.
  EXPECT_EQ(Count("Camera power down, error power cycle."), 2);
  EXPECT_EQ(Count("Camera power up after error power cycle, Ch: 1"), 2);
  EXPECT_TRUE(Has("Camera power down, error power cycle not yet, int: 10m0s, error age: 1m0s, age: 1m0s"));
  EXPECT_FALSE(Has("Camera power down, wait."));
  EXPECT_GT(n, 10);
}

// The channel is disabled, and while its loop runs the shutdown power-down callback it is enabled
// again, over and over. At every instant at most one loop runs on the record: read in log order,
// no "Source started" comes while an earlier loop of the record has not logged "Source stopped",
// and the camera is never found busy.
TEST_F(PowerTest, ToggledDuringTheShutdownStepsNeverTwoLoops) {
  auto p = Power("PowerOffAfterCapture");
  p.PowerDownCallback->CommandPath = "/bin/sleep";
  p.PowerDownCallback->CommandArgs = "0.03";
  p.PowerDownTriggerInterval = "PT1H";  // longer than the interval: the camera stays on between frames
  api::DeviceCameraConfig cam;
  cam.PowerControlConfig = p;
  auto ch = Channel("1", cam);
  ch->feedCaptureInterval.store(10min);
  ch->validateingBufferedContent = true;
  std::atomic<int> inCapture{0}, maxInCapture{0};
  ch->hooks.store({.source = [&](const std::string&, capture::CaptureChannel&) {
    const int n = ++inCapture;
    if (n > maxInCapture.load()) maxInCapture.store(n);
    --inCapture;
    return capture::CaptureResult::Success(capture::Bytes(2048, 1));
  }, .resetCamera = {}});
  d->channels.Replace({ch});
  zddriver::SourceSinksSupervisor sup;
  auto setState = [&](std::optional<std::string> state) {
    api::DeviceCameraConfig c = *ch->camera.load();
    c.State = std::move(state);
    ch->camera.store(std::make_shared<const api::DeviceCameraConfig>(c));
    zddriver::runSourceSinksPass(*d, sup);
  };
  // Polls (in real time, bounded) until the log holds more than n lines with fragment.
  auto awaitMore = [&](const std::string& fragment, int n) {
    for (int i = 0; i < 10000 && Count(fragment) <= n; i++) std::this_thread::sleep_for(std::chrono::microseconds(500));
    return Count(fragment) > n;
  };
  const int rounds = 12;
  for (int i = 0; i < rounds; i++) {
    const int ups = Count("Camera power up, Ch: 1");
    setState(std::nullopt);  // enabled: started, or the winding-down loop carries on
    ASSERT_TRUE(awaitMore("Camera power up, Ch: 1", ups)) << "round " << i << "\n" << log->Text();
    const int downs = Count("Camera power down, shutdown.");
    setState("Disabled");
    ASSERT_TRUE(awaitMore("Camera power down, shutdown.", downs)) << "round " << i << "\n" << log->Text();
    // The power-down callback runs now (30 ms): enable the channel again right away.
  }
  setState("Disabled");
  for (int i = 0; i < 10000 && zddriver::sourceLoopActive(ch.get()); i++)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  ASSERT_FALSE(zddriver::sourceLoopActive(ch.get()));

  int running = 0, most = 0;
  for (const auto& l : log->Lines()) {
    if (l.rfind("Source started, Ch: 1", 0) == 0) most = std::max(most, ++running);
    if (l.rfind("Source stopped, Ch: 1", 0) == 0) running--;
  }
  EXPECT_EQ(most, 1) << log->Text();
  EXPECT_EQ(running, 0);
  EXPECT_EQ(Count("Source started, Ch: 1"), Count("Source stopped, Ch: 1"));
  EXPECT_EQ(Count("camerabusy"), 0);
  EXPECT_LE(maxInCapture.load(), 1);
  EXPECT_FALSE(ch->isRunning.load());
}

TEST_F(PowerTest, ShutdownStepsDirectly) {
  auto ch = With(Power("PowerOffAfterCapture"));
  zddriver::PowerLoopState s;
  s.poweredUp = true;
  zddriver::powerDownAtShutdown(*ch, s);
  EXPECT_FALSE(s.poweredUp);
  EXPECT_EQ(PowerLines(), (std::vector<std::string>{"Camera power down, shutdown."}));
  log->Clear();
  zddriver::PowerLoopState cycled;
  cycled.errorPowerCycled = true;
  zddriver::powerDownAtShutdown(*ch, cycled);
  EXPECT_EQ(PowerLines(), (std::vector<std::string>{"Camera power up after error power cycle, shutdown."}));
  log->Clear();
  zddriver::PowerLoopState idle;
  zddriver::powerDownAtShutdown(*ch, idle);
  EXPECT_TRUE(PowerLines().empty());
}

TEST_F(PowerTest, TriggerKeepsTheCameraOnForShortWaits) {
  auto ch = With(Power("PowerOffAfterCapture"));  // trigger 10 s
  zddriver::PowerLoopState s;
  s.poweredUp = true;
  s.leadTime = 8s;
  zddriver::powerDownWhileWaiting(*ch, s);
  EXPECT_TRUE(s.poweredUp);
  EXPECT_TRUE(Has("Camera stays on, no wait."));
  s.leadTime = 10s;
  zddriver::powerDownWhileWaiting(*ch, s);
  EXPECT_FALSE(s.poweredUp);
  EXPECT_TRUE(Has("Camera power down, wait."));
}

TEST_F(PowerTest, RebootOnFailureIntervalOfTheRunningChannels) {
  auto mk = [&](std::optional<std::string> v, bool running) {
    api::DeviceCameraPowerControlConfig p;  // ControlPower plays no part
    p.DeviceRebootOnFailureInterval = v;
    auto ch = With(p);
    ch->isRunning.store(running);
    return ch;
  };
  struct Row {
    std::vector<std::pair<std::optional<std::string>, bool>> channels;
    int seconds;
  };
  const std::vector<Row> rows = {
      {{{"PT30M", true}, {"PT2H", true}}, 1800},
      {{{"PT5M", true}}, 720},
      {{{"PT5M", false}}, 0},
      {{{"PT0S", true}}, 0},
      {{{std::nullopt, true}}, 0},
      {{{"P3D", true}}, 86400},
      {{{"PT20M", false}, {"PT1H", true}}, 3600},
  };
  for (size_t i = 0; i < rows.size(); i++) {
    zddriver::SourceSinkList list;
    for (const auto& [v, running] : rows[i].channels) list.push_back(mk(v, running));
    d->channels.Replace(list);
    EXPECT_EQ(d->Device_Get_RebootOnFailureInterval_Handler(), std::chrono::seconds(rows[i].seconds)) << "row " << i;
  }
}

}  // namespace
}  // namespace roadtest
