// The source loop's turn outcomes on the fake clock (wait, busy, error delays by error age,
// success, buffering, idle) and the channel supervisor's start and stop rules.
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "capture/file_search.hpp"
#include "test_upload_fakes.hpp"
#include "tutil/interval.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/live_upload.hpp"
#include "zddriver/source_loop.hpp"
#include "zddriver/storage.hpp"

namespace roadtest {
namespace {

namespace fs = std::filesystem;

// A small but real-looking JPEG payload (the loop does not decode it).
capture::Bytes Jpeg() {
  capture::Bytes b(2048, 0x55);
  b[0] = 0xff, b[1] = 0xd8, b[2046] = 0xff, b[2047] = 0xd9;
  return b;
}

class SourceLoopTest : public RoadTest {
 protected:
  std::vector<tutil::Time> captureTimes;

  // A feed channel with a one-minute interval; the replay stays out of the way (marked running).
  zddriver::SourceSinkPtr FeedChannel(api::DeviceCameraConfig cam = {}, tutil::Duration interval = 1min) {
    auto ch = Channel("1", std::move(cam));
    ch->feedCaptureInterval.store(interval);
    ch->lastFrameAt.store(drivertest::T0());  // the last frame was taken at 10:00:00
    ch->shouldRun.store(true);
    ch->validateingBufferedContent = true;
    return ch;
  }
  // A feed channel that buffers the frames it cannot send, due now.
  zddriver::SourceSinkPtr BufferingChannel(tutil::Duration interval) {
    api::DeviceCameraConfig cam;
    cam.ContentConfig = api::DeviceCameraContentConfig{};
    cam.ContentConfig->Buffer = true;
    auto ch = FeedChannel(cam, interval);
    ch->lastFrameAt.store(tutil::Now() - interval);
    return ch;
  }
  // The names of the frame files in channel 1's buffer (feed feed1).
  std::set<std::string> BufferedFiles() {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(d->store.BufferContentPath() + "/1/feed1")) names.insert(e.path().filename());
    return names;
  }
  // Every capture gives result(i); the loop is asked to stop once virtual time reaches until.
  void Captures(zddriver::SourceSinkPtr ch, tutil::Time until, std::function<capture::CaptureResult(int)> result) {
    ch->hooks.store({.source = [this, c = ch.get(), until, result](const std::string&, capture::CaptureChannel&) {
      const int i = static_cast<int>(captureTimes.size());
      captureTimes.push_back(tutil::Now());
      if (tutil::Now() >= until) c->shouldRun.store(false);
      return result(i);
    }, .resetCamera = {}});
  }
  // Runs the loop on another thread until virtual time passes until (for turns without captures).
  void RunUntil(zddriver::SourceSinkPtr ch, tutil::Time until) {
    std::thread t([ch] { zddriver::runSource(ch); });
    while (tutil::Now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ch->shouldRun.store(false);
    t.join();
  }
  // Manual clock: runs the loop on its own thread and moves virtual time on a second at a time,
  // each time once the loop and its upload task (while one runs) wait again. From `until` on, the
  // channel is asked to stop; returns when the loop and its upload task have ended.
  void RunStepped(zddriver::SourceSinkPtr ch, tutil::FakeClock& manual, tutil::Time until) {
    std::atomic<bool> loopDone{false};
    std::thread t([ch, &loopDone] {
      zddriver::runSource(ch);
      loopDone = true;
    });
    auto taskAlive = [&] {
      auto job = ch->liveUpload.load();
      return job && job->Running();
    };
    auto settled = [&] {
      for (int i = 0; i < 100000; i++) {
        if (manual.Waiters() == (loopDone ? 0 : 1) + (taskAlive() ? 1 : 0)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      return false;
    };
    const tutil::Time giveUp = until + 1h;
    while ((!loopDone || taskAlive()) && tutil::Now() < giveUp) {
      if (!settled()) break;
      if (tutil::Now() >= until) ch->shouldRun.store(false);
      manual.Advance(1s);
      if (!manual.AwaitDueWaits()) break;
    }
    const bool ended = loopDone && !taskAlive();
    if (!ended) d->StopSignal()->Fire();  // let the threads end before the test fails
    t.join();
    ASSERT_TRUE(ended) << "the loop or its upload did not end\n" << log->Text();
  }
  std::vector<std::string> LinesWith(const std::string& fragment) {
    std::vector<std::string> out;
    for (const auto& l : log->Lines())
      if (l.find(fragment) != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST_F(SourceLoopTest, WaitsForTheAlignedMomentThenCapturesAndUploads) {
  auto ch = FeedChannel();
  clock->Advance(5s);  // 10:00:05
  Captures(ch, drivertest::T0() + 2min, [](int) { return capture::CaptureResult::Success(Jpeg()); });
  zddriver::runSource(ch);
  ASSERT_GE(captureTimes.size(), 2u);
  EXPECT_EQ(captureTimes[0], drivertest::T0() + 1min);
  EXPECT_EQ(captureTimes[1], drivertest::T0() + 2min);
  EXPECT_EQ(ch->lastFrameAt.load(), drivertest::T0() + 2min);
  EXPECT_TRUE(Has("Source started, Ch: 1 cfg-1"));
  EXPECT_TRUE(Has("Got frm, TS: 2026-03-01T10:01:00Z, S: 2.0000KiB, FST: 0s, Ch: 1"));
  EXPECT_EQ(Count("Up frm, FUT: "), 2);
  EXPECT_FALSE(Has("Error retry delay"));
  EXPECT_EQ(sender->Uploads().size(), 2u);
  EXPECT_TRUE(Has("Source stopped, Ch: 1 cfg-1"));
  EXPECT_FALSE(ch->isRunning.load());
  // No wait of a waiting turn is longer than 30 s.
  EXPECT_LE(clock->TotalWaited() / std::max(1, clock->WaitCount()), tutil::Duration(30s));
  EXPECT_GE(clock->WaitCount(), 4);
}

TEST_F(SourceLoopTest, ErrorRetryDelayGrowsWithTheAgeOfTheFailureRun) {
  auto ch = FeedChannel();
  ch->lastFrameAt.store(drivertest::T0() - 1min);  // due now
  Captures(ch, drivertest::T0() + 23min,
           [](int) { return capture::CaptureResult::Failure(capture::SourceError::General, "no camera"); });
  zddriver::runSource(ch);
  auto delays = LinesWith("Error retry delay, ");
  ASSERT_FALSE(delays.empty());
  EXPECT_EQ(delays.front(), "Error retry delay, 1m0s, Ch: 1");
  EXPECT_EQ(delays.back(), "Error retry delay, 5m0s, Ch: 1");
  // Each delay matches the age of the run at the capture that chose it.
  ASSERT_EQ(delays.size(), captureTimes.size());
  for (size_t i = 0; i < captureTimes.size(); i++) {
    const auto age = captureTimes[i] - captureTimes[0];
    const char* want = age > 20min ? "5m0s" : age > 10min ? "2m0s" : "1m0s";
    EXPECT_EQ(delays[i], std::string("Error retry delay, ") + want + ", Ch: 1") << i;
  }
  EXPECT_TRUE(Has("2m0s"));
  // The first failure of the run stays: its age is that of the first capture.
  EXPECT_EQ(tutil::Since(ch->captureErrorAt.load()), tutil::Since(captureTimes[0]));
  EXPECT_TRUE(Has("Error getting frame, Attempt: 1, Resets: 0, Ch: 1, SourceError: General, Err: no camera"));
  EXPECT_TRUE(sender->Uploads().empty());
}

// A board without a clock battery is corrected by NTP: the wall clock steps back, and the last
// frame's time lies in the future. The channel schedules from now (and says so once) instead of
// waiting until the clock passes that time.
TEST_F(SourceLoopTest, WallClockStepBackKeepsTheSchedule) {
  for (tutil::Duration step : {tutil::Duration(-1h), tutil::Duration(-24h)}) {
    SCOPED_TRACE(step.count());
    captureTimes.clear();
    log->Clear();
    auto ch = FeedChannel({}, 10s);
    ch->lastFrameAt.store(tutil::Now());  // captured just now, on the clock before the step
    clock->StepWall(step);
    const tutil::Time stepped = tutil::Now();
    Captures(ch, stepped + 90s, [](int) { return capture::CaptureResult::Success(Jpeg()); });
    zddriver::runSource(ch);
    ASSERT_GE(captureTimes.size(), 9u) << log->Text();
    EXPECT_LE(captureTimes[0] - stepped, tutil::Duration(10s));
    for (size_t i = 1; i < captureTimes.size(); i++) EXPECT_EQ(captureTimes[i] - captureTimes[i - 1], tutil::Duration(10s)) << i;
    EXPECT_EQ(Count("Last frm after now, scheduling from now, LF: "), 1) << log->Text();
    EXPECT_EQ(ch->lastFrameAt.load(), captureTimes.back());
  }
}

// A channel far down a long list of channels still takes every slot of a short interval, a little
// behind its moment.
TEST_F(SourceLoopTest, ChannelsDownALongListKeepEverySlot) {
  struct Case {
    int index, count;
  } cases[] = {{7, 8}, {14, 15}, {99, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    captureTimes.clear();
    auto ch = FeedChannel({}, 15s);
    ch->lastFrameAt.store(tutil::Now() - 15s);
    ch->sameSourceIndex.store(c.index);
    ch->sameSourceCount.store(c.count);
    const tutil::Time start = tutil::Now();
    Captures(ch, start + 5min, [](int) { return capture::CaptureResult::Success(Jpeg()); });
    zddriver::runSource(ch);
    ASSERT_GE(captureTimes.size(), 20u) << "one frame per 15 s slot over 5 minutes\n" << log->Text();
    for (size_t i = 2; i < captureTimes.size(); i++) {  // the first frame of an overdue channel comes at once
      EXPECT_EQ(captureTimes[i] - captureTimes[i - 1], tutil::Duration(15s)) << i;
      const tutil::Duration behind = tutil::Sub(captureTimes[i], tutil::GetTopIntervalBoundary(captureTimes[i], 15s) - 15s);
      EXPECT_LT(behind, tutil::Duration(7500ms)) << i;
    }
  }
}

// A channel that finds the camera lease taken tries again a tenth of its interval later (1 s to
// 10 s), without error state or retry delay, so that a short interval still gets its slot.
TEST_F(SourceLoopTest, BusyCameraRetriesSoonWithoutErrorState) {
  struct Case {
    tutil::Duration interval, retry;
  } cases[] = {{10min, 10s}, {1min, 6s}, {15s, 1500ms}, {5s, 1s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.count());
    log->Clear();
    tutil::ScopedFakeClock manual(drivertest::T0(), false);  // an aligned moment of every interval
    auto ch = FeedChannel({}, c.interval);
    ch->lastFrameAt.store(tutil::Now() - c.interval);
    auto other = Channel("2");
    ASSERT_TRUE(capture::leaseCamera(other.get()));
    // Within 70 % of the interval: later the next aligned moment is near, and the loop waits for it.
    RunStepped(ch, *manual, tutil::Now() + c.interval * 7 / 10);
    capture::returnCamera(other.get());
    EXPECT_GE(Count("Unable to get frame, waiting, Ch: 1, Err: camerabusy"), 3);
    EXPECT_TRUE(tutil::IsZero(ch->captureErrorAt.load()));
    EXPECT_FALSE(Has("Error retry delay"));
    EXPECT_EQ(manual->TotalWaited(), manual->WaitCount() * c.retry);
    EXPECT_EQ(zddriver::busyRetryDelay(c.interval), c.retry);
  }
}

// Only the refused lease is a busy camera. A source whose own failure reads "camerabusy" (or that
// classes itself CameraBusy, as gphoto2 does for a USB device claimed elsewhere) failed a capture:
// error state and retry delay as for any other failure.
TEST_F(SourceLoopTest, ASourceFailureReadingCamerabusyIsAFailedCapture) {
  for (capture::SourceError sourceError : {capture::SourceError::General, capture::SourceError::CameraBusy}) {
    const std::string sourceErrorText(ErrorKindText(sourceError));
    SCOPED_TRACE(sourceErrorText);
    log->Clear();
    captureTimes.clear();
    auto ch = FeedChannel();
    ch->lastFrameAt.store(tutil::Now() - 1min);
    Captures(ch, tutil::Now() + 3min, [sourceError](int) {
      return capture::CaptureResult::Failure(sourceError, capture::kCameraBusyText);
    });
    zddriver::runSource(ch);
    ASSERT_FALSE(captureTimes.empty());
    EXPECT_EQ(tutil::Since(ch->captureErrorAt.load()), tutil::Since(captureTimes[0]));
    EXPECT_TRUE(Has(std::string("Error getting frame, Attempt: ")));
    EXPECT_TRUE(Has("SourceError: " + sourceErrorText + ", Err: camerabusy")) << log->Text();
    EXPECT_TRUE(Has("Error retry delay, 1m0s, Ch: 1"));
    EXPECT_FALSE(Has("Unable to get frame, waiting"));
  }
}

TEST_F(SourceLoopTest, IdleChannelRechecksEveryTenSeconds) {
  auto ch = FeedChannel();
  ch->feedID.store(std::nullopt);  // detached: no interval
  ch->captureErrorAt.store(tutil::MonoNow());
  RunUntil(ch, drivertest::T0() + 1min);
  EXPECT_TRUE(captureTimes.empty());
  EXPECT_TRUE(tutil::IsZero(ch->captureErrorAt.load()));
  EXPECT_GE(clock->WaitCount(), 6);
  EXPECT_EQ(clock->TotalWaited(), clock->WaitCount() * tutil::Duration(10s));
}

// Every frame whose upload failed goes to the buffer (none is dropped), and a buffered frame takes
// no retry delay, whether the service is unreachable or refuses uploads while its pings answer:
// the schedule alone sets the next wait.
TEST_F(SourceLoopTest, FailedUploadsAreEachBufferedWithoutRetryDelay) {
  for (bool reachable : {false, true}) {
    SCOPED_TRACE(reachable ? "uploads refused, pings answered" : "service unreachable");
    captureTimes.clear();
    log->Clear();
    fs::remove_all(d->store.BufferContentPath());
    api::DeviceCameraConfig cam;
    cam.ContentConfig = api::DeviceCameraContentConfig{};
    cam.ContentConfig->Buffer = true;
    auto ch = FeedChannel(cam, 20s);
    ch->lastFrameAt.store(tutil::Now());
    for (int i = 0; i < 10; i++) sender->Push(reachable ? Step::Status(500) : Step::Refuse());
    SetConn(reachable);
    Captures(ch, tutil::Now() + 2min, [](int) { return capture::CaptureResult::Success(Jpeg()); });
    zddriver::runSource(ch);
    ASSERT_GE(captureTimes.size(), 6u);
    for (size_t i = 1; i < captureTimes.size(); i++)
      EXPECT_EQ(captureTimes[i] - captureTimes[i - 1], tutil::Duration(20s)) << i;
    EXPECT_EQ(Count("Buf frm, Ch: 1"), static_cast<int>(captureTimes.size()));
    EXPECT_FALSE(Has("skip buf"));
    EXPECT_FALSE(Has("Error retry delay"));
    EXPECT_EQ(ch->lastFrameAt.load(), captureTimes.back());
    std::set<std::string> want;
    for (tutil::Time t : captureTimes) want.insert(zddriver::FrameFileName(t, ".jpg"));
    EXPECT_EQ(BufferedFiles(), want);
    SetConn(true);
  }
}

// The service takes uploads and never answers, while its pings do, so the upload climbs its
// deadline ladder (30 s, 2 min, 5 min, 10 min: 17.5 minutes). The loop takes every slot: the frame
// in flight goes on on its own task, the frames meanwhile go to the buffer (no second upload runs),
// and the frame in flight is buffered when its last attempt fails. Then the live uploads resume.
TEST_F(SourceLoopTest, UploadThatNeverEndsHoldsNoSlot) {
  tutil::ScopedFakeClock manual(drivertest::T0(), false);
  auto ch = BufferingChannel(10s);
  for (int i = 0; i < 4; i++) sender->Push(Step::TimesOut());
  const tutil::Time until = tutil::Now() + 20min;
  Captures(ch, until, [](int) { return capture::CaptureResult::Success(Jpeg()); });
  RunStepped(ch, *manual, until);

  ASSERT_EQ(captureTimes.size(), 121u) << log->Text();
  for (size_t i = 0; i < captureTimes.size(); i++) EXPECT_EQ(captureTimes[i], drivertest::T0() + i * 10s) << i;
  // The ladder of the first frame, then one upload per frame from 17.5 minutes on.
  const auto timeouts = sender->UploadTimeouts();
  ASSERT_EQ(timeouts.size(), 4u + 16u);
  EXPECT_EQ(std::vector<tutil::Duration>(timeouts.begin(), timeouts.begin() + 4),
            (std::vector<tutil::Duration>{30s, 120s, 300s, 600s}));
  EXPECT_EQ(ch->broadcastTimeoutLearned.load(), 600s);
  EXPECT_EQ(Count("Frm up in flight, next frm due, Ch: 1"), 1) << log->Text();
  EXPECT_EQ(Count("Frm up in flight, frm to buf, Ch: 1"), 104);
  EXPECT_EQ(Count("Buf frm, Ch: 1"), 105);
  EXPECT_EQ(Count("Up frm, FUT: "), 16);
  EXPECT_FALSE(Has("Error retry delay"));
  std::set<std::string> want;
  for (size_t i = 0; i <= 104; i++) want.insert(zddriver::FrameFileName(captureTimes[i], ".jpg"));
  EXPECT_EQ(BufferedFiles(), want);
  // The frame in flight was buffered last, yet the replay takes the newest frame first.
  auto newest = capture::filePathFindMostRecent(d->store.BufferContentPath() + "/1");
  ASSERT_TRUE(newest && newest->path);
  EXPECT_EQ(fs::path(*newest->path).filename(), zddriver::FrameFileName(captureTimes[104], ".jpg"));
  EXPECT_EQ(newest->modTime, captureTimes[104]);
  EXPECT_EQ(ch->lastFrameAt.load(), captureTimes.back());
}

// A slow upload (the service answers after a while): the next frame waits for it until its own
// slot comes. When the slow one ends first, the next frame goes live after it; else it goes to the
// buffer, and so on. The slow frame's answer is settled by its own task.
TEST_F(SourceLoopTest, SlowUploadLetsTheNextFrameWaitUntilItsSlot) {
  struct Case {
    tutil::Duration slowFor;
    size_t buffered;  // frames after the slow one that could not start before their next slot
  } cases[] = {{15s, 0}, {25s, 1}, {35s, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slowFor.count());
    captureTimes.clear();
    log->Clear();
    fs::remove_all(d->store.BufferContentPath());
    const size_t uploadsBefore = sender->Uploads().size();
    tutil::ScopedFakeClock manual(drivertest::T0(), false);
    auto ch = BufferingChannel(10s);
    ch->broadcastTimeoutLearned.store(2min);  // a slow link: no attempt times out here
    sender->Push(Step::AcceptedAfter(c.slowFor));
    const tutil::Time until = tutil::Now() + 50s;
    Captures(ch, until, [](int) { return capture::CaptureResult::Success(Jpeg()); });
    RunStepped(ch, *manual, until);

    ASSERT_EQ(captureTimes.size(), 6u);
    for (size_t i = 0; i < captureTimes.size(); i++) EXPECT_EQ(captureTimes[i], drivertest::T0() + i * 10s) << i;
    EXPECT_EQ(sender->Uploads().size() - uploadsBefore, 6 - c.buffered);
    EXPECT_EQ(Count("Frm up in flight, next frm due, Ch: 1"), 1);
    EXPECT_EQ(Count("Frm up in flight, frm to buf, Ch: 1"), static_cast<int>(c.buffered));
    EXPECT_EQ(Count("Buf frm, Ch: 1"), static_cast<int>(c.buffered));
    EXPECT_TRUE(Has("Up frm, FUT: " + tutil::FormatDuration(c.slowFor) + ", Ch: 1")) << log->Text();
    EXPECT_EQ(Count("Up frm, FUT: "), static_cast<int>(6 - c.buffered));
    EXPECT_EQ(ch->lastFrameAt.load(), captureTimes.back());
  }
}

// The driver stops while an upload hangs: the loop and the upload end at once, and the frame in
// flight is kept in the buffer.
TEST_F(SourceLoopTest, DriverStopEndsTheLoopAndItsHangingUpload) {
  tutil::ScopedFakeClock manual(drivertest::T0(), false);
  auto ch = BufferingChannel(10s);
  sender->Push(Step::TimesOut());
  Captures(ch, tutil::Now() + 1h, [](int) { return capture::CaptureResult::Success(Jpeg()); });
  std::thread loop([ch] { zddriver::runSource(ch); });
  ASSERT_TRUE(manual->AwaitWaiters(2));  // the loop waits for its upload, the upload for the service
  manual->Advance(5s);
  ASSERT_TRUE(manual->AwaitDueWaits());
  d->run.End();
  loop.join();
  auto job = ch->liveUpload.load();
  for (int i = 0; i < 5000 && job && job->Running(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(!job || !job->Running()) << "the upload ended with the stop";
  EXPECT_EQ(tutil::Now(), drivertest::T0() + 5s) << "no time passed after the stop";
  EXPECT_EQ(captureTimes.size(), 1u);
  EXPECT_TRUE(fs::exists(d->store.BufferContentPath() + "/1/feed1/" + zddriver::FrameFileName(captureTimes[0], ".jpg")))
      << log->Text();
  EXPECT_TRUE(Has("Source stopped, Ch: 1 cfg-1"));
}

TEST_F(SourceLoopTest, EachFramesFateIsKeptForTheStationsState) {
  struct Case {
    const char* name;
    std::optional<Step> answer;  // none: the capture fails
    bool connected;
    bool buffer;
    std::string fate;  // the start of it
  } cases[] = {
      {"uploaded", Step::Ok(), true, false, "uploaded"},
      {"rejected", Step::Reject("too early"), true, false, "rejected by the feed"},
      {"buffered", Step::Refuse(), false, true, "buffered (upload failed: "},
      {"dropped", Step::Status(500), true, false, "not kept (upload failed: "},
      {"capture failed", std::nullopt, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::DeviceCameraConfig cam;
    cam.ContentConfig = api::DeviceCameraContentConfig{};
    cam.ContentConfig->Buffer = c.buffer;
    auto ch = FeedChannel(cam);
    ch->lastFrameAt.store(tutil::Now() - 1min);  // due now
    if (c.answer) sender->Push(*c.answer);
    SetConn(c.connected);
    const tutil::Time capturedAt = tutil::Now();
    const tutil::MonoTime capturedMono = tutil::MonoNow();
    Captures(ch, capturedAt, [&](int) {
      return c.answer ? capture::CaptureResult::Success(Jpeg())
                      : capture::CaptureResult::Failure(capture::SourceError::General, "no camera");
    });
    zddriver::runSource(ch);
    const zddriver::FrameReport got = ch->lastFrameReport.load();
    if (!c.answer) {
      EXPECT_TRUE(tutil::IsZero(got.capturedAt)) << "a failed capture is no frame";
      EXPECT_EQ(ch->lastCaptureError.load(), "no camera");
      EXPECT_EQ(ch->captureErrorAt.load(), capturedMono);
      continue;
    }
    EXPECT_EQ(got.capturedAt, capturedAt);
    EXPECT_EQ(got.bytes, 2048);
    EXPECT_EQ(got.fate.rfind(c.fate, 0), 0u) << got.fate;
    EXPECT_TRUE(ch->lastCaptureError.load().empty());
  }
}

// The buffer folder's disk is full of frames the replay moved aside: buffering a new frame takes
// them first and keeps the new one, without pausing buffering. The disk is a small tmpfs.
TEST_F(SourceLoopTest, BufferingOnAFullDiskTakesTheQuarantineFirst) {
  const std::string mnt = tmp.path() + "/small";
  ASSERT_TRUE(tutil::MkdirAll(mnt));
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string quarantined = mnt + "/.quarantine/1/frame_v1_default_2024-03-05T13-00-00Z.jpg";
  ASSERT_TRUE(tutil::MkdirAll(tutil::DirName(quarantined)));
  (void)tutil::WriteFile(quarantined, std::string(256 * 1024, 'q'));  // as much as fits
  ASSERT_FALSE(tutil::WriteFile(mnt + "/probe", std::string(4096, 'p')));  // the disk is full
  (void)tutil::RemoveFile(mnt + "/probe");

  api::DeviceCameraConfig cam;
  cam.ContentConfig = api::DeviceCameraContentConfig{};
  cam.ContentConfig->Buffer = true;
  cam.ContentConfig->BufferDir = mnt;
  auto ch = FeedChannel(cam);
  d->channels.Replace({ch});
  sender->Push(Step::Refuse());
  SetConn(false);
  Captures(ch, drivertest::T0() + 1min, [](int) { return capture::CaptureResult::Success(Jpeg()); });
  zddriver::runSource(ch);
  ASSERT_EQ(captureTimes.size(), 1u);
  EXPECT_EQ(Count("Buf frm, Ch: 1"), 1) << log->Text();
  EXPECT_TRUE(fs::exists(mnt + "/1/feed1/" + zddriver::FrameFileName(captureTimes[0], ".jpg")));
  EXPECT_FALSE(fs::exists(quarantined));
  EXPECT_TRUE(Has("Del free space, Size: "));
  EXPECT_TRUE(zddriver::canBuffer(*d));
}

TEST_F(SourceLoopTest, UploadErrorWithoutBufferKeepsTheChannelDueAndDelaysWhileReachable) {
  auto ch = FeedChannel();
  ch->lastFrameAt.store(drivertest::T0() - 1min);
  const auto before = ch->lastFrameAt.load();
  sender->Push(Step::Status(500));
  sender->Push(Step::Status(500));
  Captures(ch, drivertest::T0() + 30s, [](int) { return capture::CaptureResult::Success(Jpeg()); });
  zddriver::runSource(ch);
  ASSERT_EQ(captureTimes.size(), 2u);
  EXPECT_EQ(Count("Buf frm, no buf, Ch: 1"), 2);
  EXPECT_EQ(ch->lastFrameAt.load(), before);
  EXPECT_EQ(Count("Error retry delay, 1m0s, Ch: 1"), 2);
  EXPECT_EQ(captureTimes[1] - captureTimes[0], tutil::Duration(60s));
}

TEST_F(SourceLoopTest, PreviewWithoutConnectionCountsAsDelivered) {
  auto ch = FeedChannel();
  ch->previewCaptureInterval.store(5s);
  SetConn(false);
  Captures(ch, drivertest::T0() + 20s, [](int) { return capture::CaptureResult::Success(Jpeg()); });
  zddriver::runSource(ch);
  ASSERT_GE(captureTimes.size(), 2u);
  EXPECT_EQ(ch->lastPreviewFrameAt.load(), captureTimes.back());
  EXPECT_GE(Count("Up prev frm, FUT: "), 2);
  EXPECT_TRUE(sender->Uploads().empty());
  EXPECT_FALSE(fs::exists(d->store.BufferContentPath() + "/1"));
}

TEST_F(SourceLoopTest, PersistCopiesAndTheRawFile) {
  api::DeviceCameraConfig cam;
  cam.ContentConfig = api::DeviceCameraContentConfig{};
  cam.ContentConfig->Persist = true;
  cam.ContentConfig->PersistOptions = "DirNameNone";
  cam.ContentConfig->Persist2Dir = tmp.path() + "/p2";
  cam.ContentConfig->Persist2Options = "DirNameFeedId";
  auto ch = FeedChannel(cam);
  ch->lastFrameAt.store(drivertest::T0() - 1min);
  const std::string raw = tmp.path() + "/IMG_1.CR2";
  ASSERT_TRUE(tutil::WriteFile(raw, "RAW"));
  Captures(ch, drivertest::T0(), [raw](int) {
    auto r = capture::CaptureResult::Success(Jpeg());
    r.rawFilePath = raw;
    return r;
  });
  zddriver::runSource(ch);
  ASSERT_EQ(captureTimes.size(), 1u);
  const std::string stamp = zddriver::FrameFileName(captureTimes[0], "");
  EXPECT_TRUE(fs::exists(d->store.PersistContentPath() + "/" + stamp + ".jpg"));
  EXPECT_TRUE(fs::exists(d->store.PersistContentPath() + "/" + stamp + ".CR2"));  // copied
  EXPECT_TRUE(fs::exists(tmp.path() + "/p2/feed1/" + stamp + ".jpg"));
  EXPECT_EQ(tutil::ReadFile(tmp.path() + "/p2/feed1/" + stamp + ".CR2").value_or(""), "RAW");  // moved
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_TRUE(Has(", S: 2.0000KiB, RAW: " + raw + ", FST: "));
}

// A feed that rejects every frame: the channel stays due, but pauses 10 s (or its interval when
// that is shorter) between captures instead of capturing without end.
TEST_F(SourceLoopTest, RejectedFramesPauseBeforeTheNextCapture) {
  struct Row {
    tutil::Duration interval, gap;
  };
  for (const Row& r : {Row{10min, 10s}, Row{3s, 3s}}) {
    SCOPED_TRACE(r.interval.count());
    captureTimes.clear();
    log->Clear();
    auto ch = FeedChannel({}, r.interval);
    ch->lastFrameAt.store(tutil::Now() - r.interval);  // due now
    const tutil::Time start = tutil::Now();
    for (int i = 0; i < 40; i++) sender->Push(Step::Reject("FeedFull"));
    // Bounded also in captures: without a pause no virtual time passes between them.
    ch->hooks.store({.source = [this, c = ch.get(), start](const std::string&, capture::CaptureChannel&) {
      captureTimes.push_back(tutil::Now());
      if (tutil::Now() >= start + 30s || captureTimes.size() >= 30) c->shouldRun.store(false);
      return capture::CaptureResult::Success(Jpeg());
    }, .resetCamera = {}});
    zddriver::runSource(ch);
    ASSERT_GE(captureTimes.size(), 2u);
    for (size_t i = 1; i < captureTimes.size(); i++) EXPECT_GE(captureTimes[i] - captureTimes[i - 1], r.gap) << i;
    EXPECT_LE(captureTimes.size(), static_cast<size_t>(30s / r.gap + 1));
    EXPECT_EQ(Count("Frm rej, Rsn: FeedFull, Ch: 1"), static_cast<int>(captureTimes.size()));
    EXPECT_FALSE(Has("Error retry delay"));
  }
}

// The raw file of a capture that is not persisted (a preview frame, a feed without Persist) is
// deleted in the same turn, not left to be reported again by later captures.
TEST_F(SourceLoopTest, RawFileIsDeletedWhenNotPersisted) {
  for (bool preview : {true, false}) {
    SCOPED_TRACE(preview ? "preview" : "feed");
    captureTimes.clear();
    auto ch = FeedChannel();
    ch->lastFrameAt.store(tutil::Now() - 1min);
    if (preview) ch->previewCaptureInterval.store(5s);
    const std::string raw = tmp.path() + (preview ? "/IMG_P.CR2" : "/IMG_F.CR2");
    Captures(ch, tutil::Now(), [raw](int) {
      EXPECT_TRUE(tutil::WriteFile(raw, "RAW"));
      auto r = capture::CaptureResult::Success(Jpeg());
      r.rawFilePath = raw;
      return r;
    });
    zddriver::runSource(ch);
    ASSERT_EQ(captureTimes.size(), 1u);
    EXPECT_TRUE(Has(", RAW: " + raw + ", FST: "));
    EXPECT_FALSE(fs::exists(raw));
    EXPECT_FALSE(fs::exists(d->store.PersistContentPath() + "/2026"));
  }
}

TEST_F(SourceLoopTest, MissingIdentifiersAbortTheLoop) {
  auto ch = std::make_shared<zddriver::SourceSinkLifetimeState>(d);
  api::DeviceCameraConfig cam;
  cam.Channel = "9";
  ch->camera.store(std::make_shared<const api::DeviceCameraConfig>(cam));
  ch->shouldRun.store(true);
  zddriver::runSource(ch);
  EXPECT_TRUE(Has("Source start aborted, missing camera identifiers, Ch: 9 unknown"));
  EXPECT_TRUE(Has("Source stopped, Ch: 9 unknown"));
}

// The status line comes on the first pass and then once per 2 minutes, with the tunnel's age
// (n/a without a tunnel) and the number of tunnelled clients. No loops run here, so nothing but
// the test moves the clock.
TEST_F(SourceLoopTest, StatusLineEveryTwoMinutes) {
  zddriver::SourceSinksSupervisor sup;
  const tutil::Time start = tutil::Now();
  settings::WorkerSettings s = Settings(tmp.Sub("started-now"));
  s.workerStartedAt = start;
  s.workerStartedMono = tutil::MonoNow();
  d = NewDriver(s);
  zddriver::runSourceSinksPass(*d, sup);
  EXPECT_TRUE(Has("UT: 0s, S: 0, PA: n/a, CC: 0"));
  clock->Set(start + 119s);
  zddriver::runSourceSinksPass(*d, sup);
  EXPECT_EQ(Count("UT: "), 1);
  d->proxyStartedAt.store(tutil::MonoNow() - 59s);  // start + 60 s
  clock->Set(start + 120500ms);
  zddriver::runSourceSinksPass(*d, sup);
  EXPECT_EQ(Count("UT: "), 2);
  EXPECT_TRUE(Has("UT: 2m0s, S: 0, PA: 1m0s, CC: 0")) << log->Text();
  // Up-time and the tunnel's age are time that passed: a step of the wall clock changes neither.
  clock->StepWall(24h);
  clock->Advance(2min);
  zddriver::runSourceSinksPass(*d, sup);
  EXPECT_TRUE(Has("UT: 4m0s, S: 0, PA: 3m0s, CC: 0")) << log->Text();
}

TEST_F(SourceLoopTest, SupervisorStartsActiveChannelsAndStopsTheOnesThatLeave) {
  auto mk = [&](const std::string& c, std::optional<std::string> state, std::optional<std::string> content) {
    api::DeviceCameraConfig cam;
    cam.State = state;
    if (content) {
      cam.SourceConfig = api::DeviceSourceConfig{};
      cam.SourceConfig->ContentType = content;
    }
    auto ch = Channel(c, cam);
    ch->feedID.store(std::nullopt);  // idle loops
    return ch;
  };
  auto a = mk("a", std::nullopt, std::nullopt);
  auto b = mk("b", "Enabled", "Video");
  auto c = mk("c", "Disabled", std::nullopt);
  auto e = mk("e", std::nullopt, "Image");
  auto f = mk("f", std::nullopt, std::nullopt);
  d->channels.Replace({a, b, c, e, f});
  zddriver::SourceSinksSupervisor sup;
  zddriver::runSourceSinksPass(*d, sup);
  EXPECT_TRUE(Has("UT: 0s, S: 3, PA: n/a, CC: 0"));
  ASSERT_EQ(sup.startedSinks.size(), 3u);
  EXPECT_EQ(sup.startedSinks[0], a);
  EXPECT_EQ(sup.startedSinks[1], e);
  EXPECT_EQ(a->sameSourceIndex.load(), 0);
  EXPECT_EQ(e->sameSourceIndex.load(), 1);
  EXPECT_EQ(f->sameSourceIndex.load(), 2);
  EXPECT_FALSE(b->shouldRun.load());
  EXPECT_FALSE(c->shouldRun.load());
  EXPECT_TRUE(zddriver::sourceLoopActive(a.get()));

  // e is disabled: its loop is asked to stop.
  api::DeviceCameraConfig ecam = *e->camera.load();
  ecam.State = "Disabled";
  e->camera.store(std::make_shared<const api::DeviceCameraConfig>(ecam));
  zddriver::runSourceSinksPass(*d, sup);
  ASSERT_EQ(sup.startedSinks.size(), 2u);
  EXPECT_FALSE(e->shouldRun.load());
  EXPECT_EQ(f->sameSourceIndex.load(), 1);

  // Enabled again while its old loop may still be winding down: never two loops on one record.
  ecam.State = std::nullopt;
  e->camera.store(std::make_shared<const api::DeviceCameraConfig>(ecam));
  zddriver::runSourceSinksPass(*d, sup);
  EXPECT_EQ(sup.startedSinks.size(), 3u);
  EXPECT_TRUE(e->shouldRun.load());

  d->channels.Replace({});
  zddriver::runSourceSinksPass(*d, sup);
  EXPECT_TRUE(sup.startedSinks.empty());
  d->run.End();
  for (int i = 0; i < 5000 && (zddriver::sourceLoopActive(a.get()) || zddriver::sourceLoopActive(e.get()) ||
                               zddriver::sourceLoopActive(f.get()));
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(zddriver::sourceLoopActive(a.get()));
  EXPECT_FALSE(zddriver::sourceLoopActive(e.get()));
  EXPECT_EQ(Count("Source started, Ch: e cfg-e"), Count("Source stopped, Ch: e cfg-e"));
}

}  // namespace
}  // namespace roadtest
