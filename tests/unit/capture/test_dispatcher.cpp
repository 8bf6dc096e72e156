// The capture dispatcher: the camera lease, dispatch by source type and the reset policy.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "capture/dispatcher.hpp"
#include "capture_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/identity.hpp"

namespace {

using capturetest::CaptureTestBase;
using capturetest::MakeChannel;
using capturetest::SourceOfType;
using capturetest::TestChannel;

// Several tests replace the real capture and camera reset with hooks stored on the channel, which
// lets them count attempts and resets and choose each outcome without a camera. The lease and the
// failure counts are process-wide, so they are read through GetCaptureState and CameraLeaseCount
// rather than from a channel.
class DispatcherTest : public CaptureTestBase {};

TEST_F(DispatcherTest, TwoChannelsAtOnceRunExactlyOneCapture) {
  capture::CaptureHooks hooks;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  int captures = 0;
  hooks.source = [&](const std::string&, capture::CaptureChannel&) {
    std::unique_lock lk(mu);
    captures++;
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return capture::CaptureResult::Success(capture::ToBytes("img"));
  };
  auto a = MakeChannel("chA", SourceOfType("DSLR"));
  auto b = MakeChannel("chB", SourceOfType("Network"));
  a->hooks.store(hooks);
  b->hooks.store(hooks);
  auto first = std::async(std::launch::async, [&] { return capture::getImageWithReset(false, *a); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
  }
  auto busy = capture::Camera_GetImage_Handler(false, "", *b);
  EXPECT_EQ(busy.sourceError, capture::SourceError::CameraBusy);
  EXPECT_EQ(busy.ErrorText(), "camerabusy");
  EXPECT_TRUE(busy.payload.empty());
  auto busy2 = capture::getImageWithReset(false, *b);
  EXPECT_EQ(busy2.sourceError, capture::SourceError::CameraBusy);
  EXPECT_EQ(busy2.ErrorText(), "camerabusy");
  EXPECT_TRUE(HasLine("Camera busy GI.. Ch: chB, L: 1"));
  EXPECT_TRUE(HasLine("Camera busy GIWR.. Ch: chB, L: 1"));
  EXPECT_EQ(capture::GetCaptureState().captureFailureCount.load(), 0);  // busy is not a failure
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  auto r = first.get();
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(capture::CameraLeaseCount(), 0);
}

TEST_F(DispatcherTest, AlreadyLeasedNeverTouchesTheCount) {
  capture::CaptureHooks hooks;
  std::vector<int> seen;
  hooks.source = [&](const std::string&, capture::CaptureChannel&) {
    seen.push_back(capture::CameraLeaseCount());
    return capture::CaptureResult::Failure(capture::SourceError::General, "boom");
  };
  auto ch = MakeChannel("c", SourceOfType("DSLR"));
  ch->hooks.store(hooks);
  capture::Camera_GetImage_Handler(true, "", *ch);
  EXPECT_EQ(capture::CameraLeaseCount(), 0);
  ASSERT_TRUE(capture::leaseCamera(ch.get()));
  capture::Camera_GetImage_Handler(true, "", *ch);
  capture::getImageWithReset(true, *ch);
  EXPECT_EQ(capture::CameraLeaseCount(), 1);
  capture::returnCamera(ch.get());
  capture::Camera_GetImage_Handler(false, "", *ch);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 1, 1}));
  EXPECT_EQ(capture::CameraLeaseCount(), 0);
}

// A null channel and one without a camera record are both refused. Returning a lease that was
// never taken is logged and leaves the count at 0 instead of making it negative.
TEST_F(DispatcherTest, LeaseBookkeeping) {
  auto ch = MakeChannel("c", SourceOfType("DSLR"));
  TestChannel noCamera;
  EXPECT_FALSE(capture::leaseCamera(nullptr));
  EXPECT_FALSE(capture::leaseCamera(&noCamera));
  EXPECT_EQ(log_->Count("LeaseCamera, Invalid sink"), 2);
  capture::returnCamera(&noCamera);
  EXPECT_TRUE(HasLine("ReturnCamera, Invalid sink"));
  capture::returnCamera(ch.get());  // nothing leased
  EXPECT_TRUE(HasLine("ReturnCamera, Invalid camera lease state! Ch: c, L: 0"));
  EXPECT_EQ(capture::CameraLeaseCount(), 0);
  EXPECT_TRUE(capture::leaseCamera(ch.get()));
  // The lease is not re-entrant: even the channel that holds it cannot take it a second time.
  EXPECT_FALSE(capture::leaseCamera(ch.get()));
  capture::returnCamera(ch.get());
  EXPECT_EQ(capture::CameraLeaseCount(), 0);
}

// A DSLR channel failing on every call: attempts, resets and the "Exhausted" line per call.
TEST_F(DispatcherTest, ResetPolicyOverConsecutiveFailures) {
  capture::CaptureHooks hooks;
  int attempts = 0, resets = 0;
  hooks.source = [&](const std::string&, capture::CaptureChannel&) {
    attempts++;
    return capture::CaptureResult::Failure(capture::SourceError::PTPIO, "ptp");
  };
  hooks.resetCamera = [&] {
    resets++;
    return true;
  };
  auto ch = MakeChannel("dslr", SourceOfType("DSLR"));
  ch->hooks.store(hooks);
  struct Row {
    int attempts, resets, failureCount, resetCount;
    bool exhausted;
  };
  const std::vector<Row> rows = {
      {1, 0, 1, 0, false}, {1, 0, 2, 0, false}, {1, 0, 3, 0, false}, {2, 1, 4, 1, false},
      {2, 1, 5, 2, false}, {2, 1, 6, 3, false}, {1, 0, 7, 3, true},  {1, 0, 8, 3, true},
  };
  const tutil::MonoTime start = tutil::MonoNow();
  auto& s = capture::GetCaptureState();
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    attempts = resets = 0;
    log_->Clear();
    tutil::Duration waited = clock_->TotalWaited();
    auto r = capture::getImageWithReset(false, *ch);
    EXPECT_EQ(r.sourceError, capture::SourceError::PTPIO);
    EXPECT_EQ(attempts, rows[i].attempts);
    EXPECT_EQ(resets, rows[i].resets);
    EXPECT_EQ(s.captureFailureCount.load(), rows[i].failureCount);
    EXPECT_EQ(s.cameraResetCount.load(), rows[i].resetCount);
    EXPECT_EQ(HasLine("Exhausted camera reset attempts.. Ch: dslr, L: 1"), rows[i].exhausted);
    EXPECT_EQ(clock_->TotalWaited() - waited, rows[i].resets * std::chrono::seconds(3));
    EXPECT_EQ(s.captureFailingSince.load(), start);
    EXPECT_FALSE(s.lastCaptureErrorIgnorable.load());
  }
  hooks.source = [&](const std::string&, capture::CaptureChannel&) {
    return capture::CaptureResult::Success(capture::ToBytes("ok"));
  };
  ch->hooks.store(hooks);
  ASSERT_TRUE(capture::getImageWithReset(false, *ch).Ok());
  EXPECT_EQ(s.captureFailureCount.load(), 0);
  EXPECT_EQ(s.cameraResetCount.load(), 0);
  EXPECT_TRUE(tutil::IsZero(s.captureFailingSince.load()));
  EXPECT_EQ(capture::CameraLeaseCount(), 0);
}

TEST_F(DispatcherTest, RetryAfterResetCanSucceedAndFailedResetEndsTheCall) {
  capture::CaptureHooks hooks;
  auto& s = capture::GetCaptureState();
  s.captureFailureCount = 3;
  int attempts = 0;
  hooks.source = [&](const std::string&, capture::CaptureChannel&) {
    return ++attempts == 1 ? capture::CaptureResult::Failure(capture::SourceError::General, "x")
                           : capture::CaptureResult::Success(capture::ToBytes("y"));
  };
  bool resetOk = true;
  hooks.resetCamera = [&] { return resetOk; };
  auto ch = MakeChannel("dslr", SourceOfType("DSLR"));
  ch->hooks.store(hooks);
  auto r = capture::getImageWithReset(false, *ch);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(s.captureFailureCount.load(), 0);

  s.captureFailureCount = 5;
  attempts = 0;
  resetOk = false;
  auto r2 = capture::getImageWithReset(false, *ch);
  EXPECT_FALSE(r2.Ok());
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(s.cameraResetCount.load(), 1);
}

TEST_F(DispatcherTest, IgnorableFailuresNeverReset) {
  capture::CaptureHooks hooks;
  struct Case {
    std::optional<std::string> type;
    capture::SourceError sourceError;
  };
  using SE = capture::SourceError;
  const std::vector<Case> cases = {{"Network", SE::Ignore}, {"FileSystem", SE::Ignore}, {"DSLR", SE::UnableToFocus},
                                   {"DSLR", SE::Ignore},    {"Capture", SE::General},   {std::nullopt, SE::General}};
  int resets = 0;
  hooks.resetCamera = [&] { return ++resets, true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(absent)") + "/" + std::string(ErrorKindText(c.sourceError)));
    capture::CaptureStateScope state;  // every case counts from zero
    hooks.source = [&](const std::string&, capture::CaptureChannel&) {
      return capture::CaptureResult::Failure(c.sourceError, "nope");
    };
    auto ch = MakeChannel("c", SourceOfType(c.type));
    ch->hooks.store(hooks);
    for (int i = 0; i < 10; i++) capture::getImageWithReset(false, *ch);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(capture::GetCaptureState().captureFailureCount.load(), 10);
    EXPECT_EQ(capture::GetCaptureState().lastCaptureErrorIgnorable.load(),
              c.sourceError == SE::Ignore || c.sourceError == SE::UnableToFocus);
  }
}

// A reset needs a camera record, the exact type "DSLR" and a platform that allows it. The
// comparison is case-sensitive, so "dslr" is refused, although such a channel is still captured
// through gphoto2.
TEST_F(DispatcherTest, CanResetCameraDeviceTable) {
  struct Case {
    const char* platform;
    std::optional<std::string> type;
    bool hasCamera;
    bool want;
  };
  const std::vector<Case> cases = {
      {"linux", "DSLR", true, true},     {"windows", "DSLR", true, true}, {"linux", "dslr", true, false},
      {"linux", std::nullopt, true, false}, {"linux", "Capture", true, false}, {"linux", "DSLR", false, false},
      {"hikvision", "DSLR", true, false}, {"waas", "DSLR", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + "/" + c.type.value_or("(absent)"));
    testsupport::ScopedIdentity identity({.platform = c.platform});
    auto ch = c.hasCamera ? MakeChannel("c", SourceOfType(c.type)) : std::make_shared<TestChannel>();
    EXPECT_EQ(capture::canResetCameraDevice(*ch), c.want);
  }
}

TEST_F(DispatcherTest, UnsupportedPlatformAndMissingConfiguration) {
  {
    testsupport::ScopedIdentity identity({.platform = "axis"});
    auto ch = MakeChannel("c", SourceOfType("Network"));
    auto r = capture::Camera_GetImage_Handler(false, "", *ch);
    EXPECT_EQ(r.sourceError, capture::SourceError::General);
    EXPECT_EQ(r.ErrorText(), "unsupported platform, contact us at support@zindor.invalid to add support");
  }

  auto noSource = MakeChannel("c", std::nullopt);
  auto r2 = capture::Camera_GetImage_Handler(true, "", *noSource);
  EXPECT_EQ(r2.sourceError, capture::SourceError::Ignore);
  EXPECT_FALSE(r2.Ok());
  TestChannel noCamera;
  auto r3 = capture::Camera_GetImage_Handler(true, "", noCamera);
  EXPECT_EQ(r3.sourceError, capture::SourceError::Ignore);
  EXPECT_EQ(capture::CameraLeaseCount(), 0);

  // Taking the lease themselves, the entry points refuse such a channel as a configuration
  // error, not as a busy camera, and count no failure.
  for (bool withReset : {false, true}) {
    SCOPED_TRACE(withReset ? "getImageWithReset" : "Camera_GetImage_Handler");
    auto r4 = withReset ? capture::getImageWithReset(false, noCamera) : capture::Camera_GetImage_Handler(false, "", noCamera);
    EXPECT_EQ(r4.sourceError, capture::SourceError::Ignore);
    EXPECT_EQ(r4.ErrorText(), "Missing camera or source configuration, Ch: unknown");
    EXPECT_EQ(capture::CameraLeaseCount(), 0);
    EXPECT_EQ(capture::GetCaptureState().captureFailureCount.load(), 0);
  }
  EXPECT_FALSE(log_->Contains("Camera busy"));
}

// Uses the number of fake gphoto2 runs to tell which branch was taken. gphoto2 is the fallback: an
// absent type, an unknown one and "capture" in lower case all end there, and only the exact names
// "Capture", "FileSystem" and "Network" go elsewhere.
TEST_F(DispatcherTest, DispatchBySourceType) {
  capturetest::FakeGphoto2 fake;
  // Run number 0 sets the default reply, so however often gphoto2 is started in a case, it reports
  // a missing camera and exits with 1.
  fake.Reply(0, "*** Error: No camera found ***", 1);
  struct Case {
    std::optional<std::string> type;
    std::string purpose;
    bool wantGphoto2;
  };
  const std::vector<Case> cases = {
      {"capture", "", true},       {std::nullopt, "", true},      {"DSLR", "", true},        {"Whatever", "", true},
      {"Capture", "AutoFocus", false}, {"FileSystem", "Custom", false}, {"Network", "AutoFocus", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(absent)") + "/" + c.purpose);
    // The fake keeps counting across the cases, so each compares with its own starting value. It
    // checks for more calls rather than one more, because a capture may start the program several
    // times.
    int before = fake.Calls();
    auto ch = MakeChannel("c", SourceOfType(c.type));
    auto r = capture::Camera_GetImage_Handler(false, c.purpose, *ch);
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(fake.Calls() > before, c.wantGphoto2);
  }
  // A webcam channel that cannot open its device reports "General" and logs the error.
  EXPECT_TRUE(log_->Contains("Capture error: "));
}

TEST_F(DispatcherTest, SuccessfulNetworkCaptureIsIgnoreWithoutError) {
  testsupport::HttpTestServer srv(
      [](const testsupport::TestRequest&) { return testsupport::TestResponse{.status = 200, .body = "jpegdata"}; },
      {.closeEachAnswer = true});
  auto sc = SourceOfType("Network");
  sc.NetworkURI = srv.URL("/snap");
  auto ch = MakeChannel("net", sc);
  capture::GetCaptureState().captureFailureCount = 2;
  auto r = capture::getImageWithReset(false, *ch);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.sourceError, capture::SourceError::Ignore);
  EXPECT_EQ(capture::ToText(r.payload), "jpegdata");
  EXPECT_EQ(capture::GetCaptureState().captureFailureCount.load(), 0);
}

}  // namespace
