// DSLR capture through gphoto2: the real program where it can answer without a camera, and the
// fake program (tests/fakes/gphoto2) that records its arguments and standard input.
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/dispatcher.hpp"
#include "capture/gphoto2.hpp"
#include "capture_fixture.hpp"

namespace {

using capturetest::CaptureTestBase;
using capturetest::FakeGphoto2;
using capturetest::MakeChannel;
using capturetest::SourceOfType;
using Args = std::vector<std::string>;

// Begins and ends with the JPEG start and end markers. The space after \xd8 is needed: an "a"
// right behind it would be read as another hex digit of the escape.
const std::string kJpeg = "\xff\xd8 a frame \xff\xd9";
// gphoto2 replaces %C with the suffix of the file it downloads, so the JPEG arrives as
// ./output/output.jpg. The path is relative, so it depends on the working directory.
const std::string kFile = "--filename=./output/output.%C";
// Focus and control mode are set before the capture and put back in reverse order after it. The
// same text follows the wait in the slow variant.
const std::string kNikon =
    "set-config controlmode=1\nset-config focusmode2=4\ncapture-image-and-download\nset-config focusmode2=0\nset-config controlmode=0\n";
const std::string kLiveView = "set-config viewfinder=1\ncapture-image-and-download\nset-config viewfinder=0\n";

class Gphoto2Test : public CaptureTestBase {
 protected:
  // Calls are numbered from 1. Reply(0, ...) answers each call that has no reply of its own, and
  // Reply(n, ...) answers the n-th call alone.
  FakeGphoto2 fake_;
};

// Leaves FocusMode absent by default, which is not the same input as "Auto" although both must
// lead to the same method.
zindorapisv2::DeviceSourceConfig Dslr(std::optional<std::string> focusMode = std::nullopt) {
  auto sc = SourceOfType("DSLR");
  sc.FocusMode = std::move(focusMode);
  return sc;
}

TEST(Gphoto2RealProgramTest, NoCameraIsCameraNotFoundWithoutFallback) {
  // The shell's command -v returns nonzero when the program is not found, and the test is then
  // skipped, not failed.
  if (std::system("command -v gphoto2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "gphoto2 is not installed";
  testsupport::LoopbackEndpoints endpoints;
  testsupport::TempDir work;
  // The capture writes below ./output, so the test moves into its own directory. cwd is declared
  // after work and therefore destroyed before the directory is.
  capturetest::ScopedCwd cwd(work.path());
  tutil::ScopedFakeClock clock(tutil::FromUnixSeconds(1'800'000'000));
  tutil::ScopedLogCapture log;
  auto ch = MakeChannel("cam1", Dslr());
  auto r = capture::Camera_GetImage_Handler(true, "", *ch);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.sourceError, capture::SourceError::CameraNotFound);
  EXPECT_EQ(r.captureMethod, "Auto");
  EXPECT_TRUE(r.payload.empty());
  EXPECT_FALSE(log->Contains("Attempting CaptureMethod"));
  // The step to a slower method costs 10 seconds on the fake clock, so a total of zero shows that
  // no fallback was started.
  EXPECT_EQ(clock->TotalWaited(), tutil::Duration(0));
}

// First run of each method: its exact arguments and script; success delivers the JPEG.
TEST_F(Gphoto2Test, MethodArgumentsAndScripts) {
  struct Case {
    std::optional<std::string> focusMode;
    Args args;
    std::string script;
  };
  // Methods with a script run gphoto2 with --shell and send the commands through standard input;
  // the others put everything on the command line and send nothing. The slow variants add waits:
  // 2s for Auto, 4s for Canon, 3s for Nikon. An unknown name runs with the arguments of Auto.
  const std::vector<Case> cases = {
      {std::nullopt, {"--force-overwrite", kFile, "--capture-image-and-download"}, ""},
      {"Auto", {"--force-overwrite", kFile, "--capture-image-and-download"}, ""},
      {"AutoSlow", {"--force-overwrite", kFile, "--wait-event=2s", "--capture-image-and-download"}, ""},
      {"ManualCanon",
       {"--force-overwrite", kFile, "--set-config", "eosremoterelease=5", "--wait-event-and-download=FILEADDED", "--set-config",
        "eosremoterelease=4"},
       ""},
      {"ManualCanonSlow",
       {"--force-overwrite", kFile, "--wait-event=4s", "--set-config", "eosremoterelease=5", "--wait-event-and-download=FILEADDED",
        "--set-config", "eosremoterelease=4"},
       ""},
      {"ManualNikon", {"--shell", "--force-overwrite", kFile}, kNikon},
      {"ManualNikonSlow", {"--shell", "--force-overwrite", kFile}, "wait-event 3s\n" + kNikon},
      {"ManualLiveView", {"--shell", "--force-overwrite", kFile}, kLiveView},
      {"Manual", {"--shell", "--force-overwrite", kFile}, kLiveView},
      {"ManualLiveViewSlow",
       {"--shell", "--force-overwrite", kFile},
       "set-config viewfinder=1\nwait-event 1s\ncapture-image-and-download\nwait-event 500ms\nset-config viewfinder=0\n"},
      {"manualnikon", {"--force-overwrite", kFile, "--capture-image-and-download"}, ""},  // names are case-sensitive
  };
  fake_.Reply(0, "New file is in location /capt0000.jpg\n", 0, kJpeg);
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focusMode.value_or("(absent)"));
    auto ch = MakeChannel("cam1", Dslr(c.focusMode));
    auto r = capture::Camera_GetImage_Handler(true, "", *ch);
    ASSERT_TRUE(r.Ok()) << r.ErrorText();
    // One fake serves the whole table, so its numbering runs on and the count rises by exactly one
    // per case. A second call would mean that a fallback ran after a success.
    call++;
    ASSERT_EQ(fake_.Calls(), call);
    EXPECT_EQ(fake_.Args(call), c.args);
    EXPECT_EQ(fake_.Stdin(call), c.script);
    EXPECT_EQ(capture::ToText(r.payload), kJpeg);
    EXPECT_EQ(r.sourceError, capture::SourceError::None);
    // The result names the configured method as it was written: "manualnikon" is reported although
    // the arguments were those of Auto.
    EXPECT_EQ(r.captureMethod, c.focusMode.value_or("Auto"));
    EXPECT_FALSE(r.rawFilePath.has_value());
    // The JPEG is removed once it has been read. If it stayed, a later run that writes nothing
    // could deliver this old picture.
    EXPECT_FALSE(std::filesystem::exists("./output/output.jpg"));
    // Success with the configured method itself teaches nothing; a method is learned only when a
    // fallback worked.
    EXPECT_FALSE(ch->captureMethodLearned.load().has_value());
  }
}

// Fallback chains: each failure (not "camera not found") moves to the slower method after 10 s.
TEST_F(Gphoto2Test, FallbackChains) {
  struct Case {
    std::string focusMode;
    std::vector<std::string> chain;
  };
  // Each chain lists the methods in the order tried. Both live view names go on to the Nikon pair
  // and not to the slow live view method, which runs only when it is configured. Slow variants and
  // unknown names have no successor.
  const std::vector<Case> cases = {
      {"Auto", {"Auto", "AutoSlow"}},
      {"ManualCanon", {"ManualCanon", "ManualCanonSlow"}},
      {"ManualNikon", {"ManualNikon", "ManualNikonSlow"}},
      {"Manual", {"Manual", "ManualNikon", "ManualNikonSlow"}},
      {"ManualLiveView", {"ManualLiveView", "ManualNikon", "ManualNikonSlow"}},
      {"ManualLiveViewSlow", {"ManualLiveViewSlow"}},
      {"Bogus", {"Bogus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focusMode);
    // A new fake for each case starts its call numbers at 1 again, so Calls() equals the length of
    // that case's chain.
    FakeGphoto2 fake;
    fake.Reply(0, "*** Error: PTP I/O error ***\n", 1);
    log_->Clear();
    tutil::Duration waitedBefore = clock_->TotalWaited();
    auto ch = MakeChannel("cam1", Dslr(c.focusMode));
    // This pair belongs to a different configured method, so it must not alter the chain. It also
    // gives the two checks at the end something to find cleared.
    ch->captureMethodLearned.store("stale");
    ch->captureMethodLearnedState.store("other");
    auto r = capture::Camera_GetImage_Handler(true, "", *ch);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.sourceError, capture::SourceError::PTPIO);
    EXPECT_EQ(fake.Calls(), static_cast<int>(c.chain.size()));
    EXPECT_EQ(r.captureMethod, c.chain.back());
    // The 10 seconds lie between attempts, not after the last: the three methods of "Manual" wait
    // 20 seconds, a chain of one waits none.
    EXPECT_EQ(clock_->TotalWaited() - waitedBefore, std::chrono::seconds(10) * static_cast<int>(c.chain.size() - 1));
    // Starts at 1 because the first method is not announced as a new attempt.
    for (size_t i = 1; i < c.chain.size(); i++) EXPECT_TRUE(HasLine("Attempting CaptureMethod: '" + c.chain[i] + "'"));
    // Attempts count from 1, so for "Manual" the last line has ManualNikonSlow with Attempt: 3.
    EXPECT_TRUE(HasLine("gphoto2 capture error, CaptureMethod: " + c.chain.back() + ", SourceError: PTPIO, Attempt: " +
                        std::to_string(c.chain.size()) + ", ExitCode: 1, Err: gphoto2 exit code error, ExitCode: 1"));
    EXPECT_FALSE(ch->captureMethodLearned.load().has_value());
    EXPECT_FALSE(ch->captureMethodLearnedState.load().has_value());
  }
}

TEST_F(Gphoto2Test, CameraNotFoundStopsTheFallback) {
  fake_.Reply(0, "\n*** Error: Could Not Detect Any Camera ***\n", 1);
  auto ch = MakeChannel("cam1", Dslr("Manual"));
  auto r = capture::Camera_GetImage_Handler(true, "", *ch);
  EXPECT_EQ(r.sourceError, capture::SourceError::CameraNotFound);
  // "Manual" has two methods to fall back on, but another method cannot help when no camera is
  // there, so the chain ends after one call without a wait.
  EXPECT_EQ(fake_.Calls(), 1);
  EXPECT_EQ(clock_->TotalWaited(), tutil::Duration(0));
}

TEST_F(Gphoto2Test, LearnsTheSlowMethodAndForgetsItAtTheNextReturnedFailure) {
  auto ch = MakeChannel("cam1", Dslr());
  // Call 1 is Auto and fails, call 2 is AutoSlow and succeeds. The order of the replies follows
  // the fallback chain.
  fake_.Reply(1, "*** Error: Out of Focus ***\n", 1);
  fake_.Reply(2, "", 0, kJpeg);
  auto first = capture::Camera_GetImage_Handler(true, "", *ch);
  ASSERT_TRUE(first.Ok()) << first.ErrorText();
  EXPECT_EQ(first.captureMethod, "AutoSlow");
  EXPECT_EQ(fake_.Args(2), (Args{"--force-overwrite", kFile, "--wait-event=2s", "--capture-image-and-download"}));
  EXPECT_EQ(clock_->TotalWaited(), std::chrono::seconds(10));
  // Two values are kept: the method that worked, and the configured method it was learned for. The
  // second decides later whether the first still applies.
  EXPECT_EQ(ch->captureMethodLearned.load(), "AutoSlow");
  EXPECT_EQ(ch->captureMethodLearnedState.load(), "Auto");

  fake_.Reply(3, "", 0, kJpeg);
  auto second = capture::Camera_GetImage_Handler(true, "", *ch);
  ASSERT_TRUE(second.Ok());
  EXPECT_TRUE(HasLine("Using learned captureMethod: AutoSlow"));
  // The learned method comes first this time, so one call is enough and the failing Auto attempt
  // with its pause is saved.
  EXPECT_EQ(fake_.Args(3), (Args{"--force-overwrite", kFile, "--wait-event=2s", "--capture-image-and-download"}));
  EXPECT_EQ(ch->captureMethodLearned.load(), "AutoSlow");

  fake_.Reply(4, "*** Error: Out of Focus ***\n", 1);
  auto third = capture::Camera_GetImage_Handler(true, "", *ch);
  EXPECT_EQ(third.sourceError, capture::SourceError::UnableToFocus);
  EXPECT_EQ(fake_.Calls(), 4);  // AutoSlow has no fallback
  // A failure that reaches the caller drops both values. Without this the channel would be stuck
  // on a learned method that no longer works.
  EXPECT_FALSE(ch->captureMethodLearned.load().has_value());
  EXPECT_FALSE(ch->captureMethodLearnedState.load().has_value());

  fake_.Reply(5, "", 0, kJpeg);
  ASSERT_TRUE(capture::Camera_GetImage_Handler(true, "", *ch).Ok());
  // With nothing learned, the capture starts from the configured method again: the Auto arguments,
  // without --wait-event.
  EXPECT_EQ(fake_.Args(5), (Args{"--force-overwrite", kFile, "--capture-image-and-download"}));
}

TEST_F(Gphoto2Test, LearnedMethodIgnoredWhenTheConfiguredMethodChanged) {
  auto ch = MakeChannel("cam1", Dslr("ManualNikon"));
  // The pair was learned under "Auto" while the channel is now set to "ManualNikon", so it must be
  // passed over.
  ch->captureMethodLearned.store("AutoSlow");
  ch->captureMethodLearnedState.store("Auto");
  fake_.Reply(0, "", 0, kJpeg);
  auto r = capture::Camera_GetImage_Handler(true, "", *ch);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.captureMethod, "ManualNikon");
  EXPECT_FALSE(log_->Contains("Using learned captureMethod"));
  // A pair that does not fit is also cleared by a successful capture, not merely ignored.
  EXPECT_FALSE(ch->captureMethodLearned.load().has_value());
}

TEST_F(Gphoto2Test, CameraCheckWithQuotedMultiWordName) {
  const std::string id = "--camera \"Canon EOS 5D Mark III\"";
  struct Case {
    const char* name;
    std::string deviceId;
    std::string autodetect;
    int autodetectExit;
    std::string wantError;  // empty: the capture runs
  };
  // The expected name is the part of the id after the first blank, without quotes, and has to
  // appear in the auto-detect list. An id of just "--camera" gives an empty name, which is refused
  // even though a camera is listed. If auto-detect itself fails, the message carries no
  // "Expecting" part.
  const std::vector<Case> cases = {
      {"listed", id, "Model                          Port\n-----\nCanon EOS 5D Mark III          usb:001,004\n", 0, ""},
      {"not listed", id, "Model    Port\n------\nNikon DSC D750   usb:001,005\n", 0,
       "Camera '" + id + "', not found, reset remove or update selected camera! Expecting 'Canon EOS 5D Mark III'"},
      {"no blank in the id", "--camera", "Canon EOS 5D Mark III usb:001,004\n", 0,
       "Camera '--camera', not found, reset remove or update selected camera! Expecting ''"},
      {"auto-detect fails", id, "*** Error: something ***\n", 1,
       "Camera '" + id + "', not found, reset remove or update selected camera!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGphoto2 fake;
    fake.AutoDetect(c.autodetect, c.autodetectExit);
    fake.Reply(0, "", 0, kJpeg);
    auto sc = Dslr("AutoSlow");
    sc.CaptureDeviceId = c.deviceId;
    auto ch = MakeChannel("cam1", sc);
    // The pair was learned under "Auto" and does not fit "AutoSlow", so a capture that ran would
    // clear it. That makes it show whether a failed camera check returns before the pair is
    // touched.
    ch->captureMethodLearned.store("AutoSlow");
    ch->captureMethodLearnedState.store("Auto");
    auto r = capture::Camera_GetImage_Handler(true, "", *ch);
    // The check is a gphoto2 call of its own and comes first, so a capture can be call 2 at the
    // earliest.
    EXPECT_EQ(fake.Args(1), (Args{"--auto-detect"}));
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.Ok()) << r.ErrorText();
      ASSERT_EQ(fake.Calls(), 2);
      // The quotes keep the name together as one argument, and the camera selection stands in
      // front of the capture arguments.
      EXPECT_EQ(fake.Args(2), (Args{"--camera", "Canon EOS 5D Mark III", "--force-overwrite", kFile, "--wait-event=2s",
                                    "--capture-image-and-download"}));
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.ErrorText(), c.wantError);
      EXPECT_EQ(r.sourceError, capture::SourceError::General);
      EXPECT_EQ(fake.Calls(), 1);
      EXPECT_EQ(ch->captureMethodLearned.load(), "AutoSlow");  // early returns keep the learned pair
    }
  }
}

TEST_F(Gphoto2Test, CameraCheckRunsBeforeEveryAttempt) {
  fake_.AutoDetect("Canon EOS R usb:001,002\n");
  // Auto-detect runs count as calls as well: 1 checks, 2 is the failing Auto, 3 checks again, 4 is
  // AutoSlow. The replies therefore go to 2 and 4.
  fake_.Reply(2, "*** Error: PTP I/O error ***", 1);
  fake_.Reply(4, "", 0, kJpeg);
  auto sc = Dslr();
  sc.CaptureDeviceId = "--camera Canon EOS R";  // an unquoted name is split into words
  auto ch = MakeChannel("cam1", sc);
  auto r = capture::Camera_GetImage_Handler(true, "", *ch);
  ASSERT_TRUE(r.Ok()) << r.ErrorText();
  ASSERT_EQ(fake_.Calls(), 4);
  EXPECT_EQ(fake_.Args(3), (Args{"--auto-detect"}));
  EXPECT_EQ(fake_.Args(4), (Args{"--camera", "Canon", "EOS", "R", "--force-overwrite", kFile, "--wait-event=2s",
                                 "--capture-image-and-download"}));
}

TEST_F(Gphoto2Test, ExitStatusWithoutErrorTextFails) {
  // The fake leaves a JPEG even though it exits with 1. The exit status alone has to fail the
  // attempt, and the picture must not be delivered.
  fake_.Reply(0, "all fine, honestly\n", 1, kJpeg);
  auto ch = MakeChannel("cam1", Dslr("AutoSlow"));
  auto r = capture::Camera_GetImage_Handler(true, "", *ch);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.sourceError, capture::SourceError::General);
  EXPECT_EQ(r.ErrorText(), "gphoto2 exit code error, ExitCode: 1");
  EXPECT_TRUE(r.payload.empty());
  EXPECT_FALSE(std::filesystem::exists("./output/output.jpg"));  // removed after a failed run too
  EXPECT_TRUE(HasLine("---------- start of gphoto2 output ----------"));
  EXPECT_TRUE(HasLine("all fine, honestly"));
  EXPECT_TRUE(HasLine("gphoto2 args: '[--force-overwrite --filename=./output/output.%C --wait-event=2s --capture-image-and-download]'"));
}

TEST_F(Gphoto2Test, MissingJpegFailsTheAttempt) {
  fake_.Reply(0, "", 0);  // exits 0 without writing the file
  // AutoSlow has no fallback, so the result is that of this single attempt.
  auto ch = MakeChannel("cam1", Dslr("AutoSlow"));
  auto r = capture::Camera_GetImage_Handler(true, "", *ch);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.sourceError, capture::SourceError::General);
  // An exit status of 0 is not enough for success: the JPEG has to be there as well.
  EXPECT_TRUE(log_->Contains("gphoto2, unable to read jpeg payload,"));
}

TEST_F(Gphoto2Test, RawFileIsHandedOn) {
  // The last argument makes the fake leave a second file beside the JPEG, as a camera set to store
  // both kinds does.
  fake_.Reply(0, "", 0, kJpeg, "IMG_0001.CR2");
  auto ch = MakeChannel("cam1", Dslr());
  auto r = capture::Camera_GetImage_Handler(true, "", *ch);
  ASSERT_TRUE(r.Ok()) << r.ErrorText();
  EXPECT_EQ(capture::ToText(r.payload), kJpeg);
  ASSERT_TRUE(r.rawFilePath.has_value());
  EXPECT_EQ(*r.rawFilePath, "./output/IMG_0001.CR2");
  // The raw file is handed on by path and stays on disk, whereas the JPEG is read into the payload
  // and removed. Whoever takes the result has to deal with the raw file.
  EXPECT_EQ(capturetest::ReadAll(*r.rawFilePath), "RAW\n");
  EXPECT_FALSE(std::filesystem::exists("./output/output.jpg"));
}

TEST_F(Gphoto2Test, CustomCaptureCommandOneLineAndTwoLines) {
  // This list does not contain the camera X, so a camera check would fail the capture. The single
  // call below shows that a custom capture command skips the check.
  fake_.AutoDetect("should not be asked\n");
  fake_.Reply(0, "", 0, kJpeg);
  auto sc = Dslr("Manual");
  sc.CaptureDeviceId = "--camera X";
  // The quoted part has to arrive as one argument, "image format=RAW". Only the file name options
  // are put in front; the camera id is left out.
  sc.CaptureCommandValue = "--capture-image-and-download --set-config \"image format=RAW\"";
  auto one = MakeChannel("cam1", sc);
  // This pair fits the configured "Manual" and would normally be used. The custom command takes
  // precedence over it and clears it.
  one->captureMethodLearned.store("ManualNikon");
  one->captureMethodLearnedState.store("Manual");
  auto r1 = capture::Camera_GetImage_Handler(true, "", *one);
  ASSERT_TRUE(r1.Ok()) << r1.ErrorText();
  EXPECT_EQ(r1.captureMethod, "CustomCommand");
  ASSERT_EQ(fake_.Calls(), 1);
  EXPECT_EQ(fake_.Args(1), (Args{"--force-overwrite", kFile, "--capture-image-and-download", "--set-config", "image format=RAW"}));
  EXPECT_FALSE(one->captureMethodLearned.load().has_value());

  // A line break inside the command switches to shell mode: the text goes unchanged to standard
  // input instead of being split into arguments.
  sc.CaptureCommandValue = "set-config iso=100\ncapture-image-and-download\n";
  auto two = MakeChannel("cam1", sc);
  ASSERT_TRUE(capture::Camera_GetImage_Handler(true, "", *two).Ok());
  ASSERT_EQ(fake_.Calls(), 2);
  EXPECT_EQ(fake_.Args(2), (Args{"--shell", "--force-overwrite", kFile}));
  EXPECT_EQ(fake_.Stdin(2), "set-config iso=100\ncapture-image-and-download\n");

  // A failing custom command does not fall back.
  fake_.Reply(3, "*** Error: PTP I/O error ***", 1);
  // Call 3 has its own reply, which goes before the general success reply set at the start.
  auto r3 = capture::Camera_GetImage_Handler(true, "", *two);
  EXPECT_EQ(r3.sourceError, capture::SourceError::PTPIO);
  EXPECT_EQ(fake_.Calls(), 3);
}

TEST_F(Gphoto2Test, AutoFocusAndCustomPurposes) {
  fake_.Reply(0, "ok\n", 0);
  // The first argument false means no image is wanted; the second then names the purpose, and
  // neither purpose needs a JPEG from the fake.
  auto sc = Dslr();
  sc.CaptureDeviceId = "--camera \"Canon EOS R\"";
  auto ch = MakeChannel("cam1", sc);

  // Custom with no command: success, nothing runs.
  auto none = capture::Camera_GetImage_Handler(false, "Custom", *ch);
  EXPECT_TRUE(none.Ok());
  EXPECT_EQ(none.sourceError, capture::SourceError::None);
  EXPECT_EQ(fake_.Calls(), 0);

  auto af = capture::Camera_GetImage_Handler(false, "AutoFocus", *ch);
  ASSERT_TRUE(af.Ok()) << af.ErrorText();
  EXPECT_TRUE(af.payload.empty());
  // Call 1 is already the focus command, so there is no auto-detect run before it. The camera id,
  // when there is one, goes in front.
  EXPECT_EQ(fake_.Args(1), (Args{"--camera", "Canon EOS R", "--set-config", "autofocusdrive=1", "--wait-event=5s"}));
  // The log shows the id as it was configured, with its quotes, while the program gets the split
  // arguments.
  EXPECT_TRUE(HasLine("---------- start of autofocus command: '--camera \"Canon EOS R\" --set-config autofocusdrive=1 --wait-event=5s' ----------"));
  EXPECT_TRUE(HasLine("gphoto2 custom command success:"));

  auto noId = MakeChannel("cam1", Dslr());
  ASSERT_TRUE(capture::Camera_GetImage_Handler(false, "AutoFocus", *noId).Ok());
  EXPECT_EQ(fake_.Args(2), (Args{"--set-config", "autofocusdrive=1", "--wait-event=5s"}));
  EXPECT_TRUE(HasLine("---------- end of autofocus command: '--set-config autofocusdrive=1 --wait-event=5s' ----------"));

  // One line: trimmed of blanks and carriage returns and split; no camera id in front.
  sc.CustomCommandValue = "  --set-config iso=200\r ";
  auto custom = MakeChannel("cam1", sc);
  ASSERT_TRUE(capture::Camera_GetImage_Handler(false, "Custom", *custom).Ok());
  EXPECT_EQ(fake_.Args(3), (Args{"--set-config", "iso=200"}));
  EXPECT_EQ(fake_.Stdin(3), "");
  EXPECT_TRUE(HasLine("gphoto2 args: '--set-config iso=200'"));

  // Two lines make it a script for --shell, by the same rule as for the custom capture command.
  sc.CustomCommandValue = "set-config iso=200\nset-config shutterspeed=1/100\n";
  auto script = MakeChannel("cam1", sc);
  fake_.Reply(4, "*** Error: Could not claim the USB device ***", 1);
  auto failed = capture::Camera_GetImage_Handler(false, "Custom", *script);
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.sourceError, capture::SourceError::General);  // the class is only logged
  EXPECT_EQ(fake_.Args(4), (Args{"--shell"}));
  EXPECT_EQ(fake_.Stdin(4), "set-config iso=200\nset-config shutterspeed=1/100\n");
  EXPECT_TRUE(HasLine("gphoto2 custom command error, SourceError: CameraBusy, ExitCode: 1, Err: gphoto2 exit code error, ExitCode: 1"));
  // Successful and failed commands have run by now, and both must have given the camera back.
  EXPECT_EQ(capture::CameraLeaseCount(), 0);
}

TEST_F(Gphoto2Test, TriggersLogTheirOutcome) {
  auto ch = MakeChannel("cam1", Dslr());
  fake_.Reply(1, "", 0);
  // The trigger's outcome is checked through its log lines alone, so these texts are what a
  // maintainer has to keep stable.
  capture::Camera_AutoFocus(*ch);
  EXPECT_TRUE(HasLine("Doing autofocus.."));
  EXPECT_TRUE(HasLine("Success focusing (if hardware auto focus is on)"));
  fake_.Reply(2, "*** Error: Out of Focus ***", 1);
  capture::Camera_AutoFocus(*ch);
  EXPECT_TRUE(HasLine("Error focusing, gphoto2 exit code error, ExitCode: 1"));

  auto sc = Dslr();
  sc.CustomCommandValue = "--summary";
  auto custom = MakeChannel("cam1", sc);
  // The call gives no output at all; the exit status 2 decides the failure and appears in the
  // logged text.
  fake_.Reply(3, "", 2);
  capture::Camera_CustomCommand(*custom);
  EXPECT_TRUE(HasLine("Doing custom gphoto command.."));
  EXPECT_TRUE(HasLine("Error custom gphoto command, gphoto2 exit code error, ExitCode: 2"));
}

TEST_F(Gphoto2Test, CaptureTimeLimitKillsAndEndsTheFallback) {
  // The limits are one process-wide object returned by reference. They are put back before the
  // first ASSERT, because a failed ASSERT leaves the test at once and later tests would run with
  // 500 ms.
  auto saved = capture::Gphoto2CaptureLimits();
  capture::Gphoto2CaptureLimits().captureLimit = std::chrono::milliseconds(500);
  // The fake would take 30 seconds, far beyond the 500 ms limit, so the run ends in time only if
  // the process is stopped.
  fake_.Reply(0, "", 0, kJpeg, std::nullopt, 30.0);
  auto ch = MakeChannel("cam1", Dslr());
  // Measured on the real clock: the fake program takes real time, while the 10-second pause before
  // a fallback passes on the fake clock.
  auto t0 = std::chrono::steady_clock::now();
  auto r = capture::Camera_GetImage_Handler(true, "", *ch);
  auto took = std::chrono::steady_clock::now() - t0;
  capture::Gphoto2CaptureLimits() = saved;
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(fake_.Calls(), 1);  // the fallback attempt finds the time used up
  EXPECT_LT(took, std::chrono::seconds(10));
  // The result names the method that was due when the time ran out, although AutoSlow was not
  // started.
  EXPECT_EQ(r.captureMethod, "AutoSlow");
}

TEST_F(Gphoto2Test, CameraCheckRunsWithinTheCaptureLimit) {
  auto saved = capture::Gphoto2CaptureLimits();
  capture::Gphoto2CaptureLimits().captureLimit = std::chrono::milliseconds(500);
  fake_.AutoDetect("Canon EOS R usb:001,002\n", 0, 30.0);  // a hanging auto-detect
  // A capture would succeed if it were reached, so the failure below can only come from the camera
  // check.
  fake_.Reply(0, "", 0, kJpeg);
  auto sc = Dslr();
  sc.CaptureDeviceId = "--camera \"Canon EOS R\"";
  auto ch = MakeChannel("cam1", sc);
  auto t0 = std::chrono::steady_clock::now();
  auto r = capture::Camera_GetImage_Handler(true, "", *ch);
  auto took = std::chrono::steady_clock::now() - t0;
  capture::Gphoto2CaptureLimits() = saved;
  ASSERT_FALSE(r.Ok());
  // An auto-detect run that is cut off gives the same text as one that fails, without an expected
  // name.
  EXPECT_EQ(r.ErrorText(), "Camera '--camera \"Canon EOS R\"', not found, reset remove or update selected camera!");
  EXPECT_EQ(fake_.Calls(), 1);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(Gphoto2Test, ResetCommand) {
  fake_.Reply(1, "", 0);
  EXPECT_TRUE(capture::ResetGPhoto2());
  EXPECT_EQ(fake_.Args(1), (Args{"--reset"}));
  EXPECT_TRUE(HasLine("Resetting gphoto2.."));
  // No output and exit status 1: the status decides the result, not an error text.
  fake_.Reply(2, "", 1);
  EXPECT_FALSE(capture::ResetGPhoto2());
  EXPECT_TRUE(log_->Contains("Error resetting gphoto2,"));
}

TEST(DecodeGphoto2ErrorTest, Classes) {
  // Letter case and surrounding blanks do not matter, but the "*** Error" marker does: "no camera
  // found" without it is "General". Where a text fits two classes, the missing camera wins over
  // the focus error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "General"},
      {"no camera found", "General"},  // no error marker
      {"*** Error: No camera found. ***", "CameraNotFound"},
      {"\n  *** ERROR: COULD NOT DETECT ANY CAMERA ***  \r\n", "CameraNotFound"},
      {"*** Error: Out of Focus ***", "UnableToFocus"},
      {"*** Error: PTP Session Already Opened", "CameraBusy"},
      {"*** Error (-53: 'Could not claim the USB device')", "CameraBusy"},
      {"*** Error: PTP I/O error", "PTPIO"},
      {"*** Error: out of focus; no camera found", "CameraNotFound"},  // checked in order
      {"*** Error: something else", "General"},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(ErrorKindText(capture::decodeGphoto2Error(out)), want) << out;
}

TEST(ExpectedCameraNameTest, Derivation) {
  // The name is what follows the option, with outer blanks and quotes removed and inner blanks
  // kept. An id without a name gives an empty text, not an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--camera \"Canon EOS 5D\"", "Canon EOS 5D"},
      {"  --camera   \"Nikon D750\"  ", "Nikon D750"},
      {"--camera Sony", "Sony"},
      {"--camera", ""},
      {"", ""},
      {"--camera \"\"", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(capture::ExpectedCameraName(id), want) << id;
}

}  // namespace
