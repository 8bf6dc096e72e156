// FileSystem and FileRequest sources with real files; the request wait on the fake clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "capture/dispatcher.hpp"
#include "capture/file_source.hpp"
#include "capture_fixture.hpp"
#include "support/json_round_trip.hpp"
#include "tutil/files.hpp"
#include "tutil/timefmt.hpp"

namespace {

using capturetest::CaptureTestBase;
using capturetest::MakeChannel;
using capturetest::ReadAll;
using capturetest::SourceOfType;
using capturetest::TestChannel;

// Sets the access and modification time of a file to one fixed second, so which file counts as
// newest depends on the numbers in the test and not on how fast the files were written. A failed
// ASSERT in here returns from this helper only: the calling test is marked failed but runs on.
void SetMtime(const std::string& path, int64_t unixSecs) {
  // time_t is 32 bits on armel: the test times all lie before 2038.
  const auto secs = static_cast<time_t>(unixSecs);
  // Zero nanoseconds keep the times exact: two files set to 5000 have equal times, not merely
  // close ones.
  timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// GoogleTest builds a new fixture object for each test, so ch_ starts with no delivered file time
// and the file times in one test cannot hide files in another.
class FileSourceTest : public CaptureTestBase {
 protected:
  TestChannel ch_;  // the channel the captures are for
};

TEST_F(FileSourceTest, DirectoryDeliversEachNewImageOnce) {
  SetMtime(work_.WriteFile("drop/old.jpg", "old"), 1000);
  SetMtime(work_.WriteFile("drop/cam/new.JPG", "new"), 2000);
  // The png has the highest time, 3000, but the folder search takes only jpg files in either case.
  // That leaves 1000 and 2000, so new.JPG in the subfolder wins.
  SetMtime(work_.WriteFile("drop/newer.png", "png"), 3000);
  auto first = capture::getImage_FileSystem(work_.Sub("drop"), ch_);
  ASSERT_TRUE(first.Ok()) << first.ErrorText();
  EXPECT_EQ(capture::ToText(first.payload), "new");
  EXPECT_EQ(first.sourceError, "None");
  EXPECT_TRUE(log_->Contains("Found file  " + work_.Sub("drop/cam/new.JPG")));
  // Nothing in the folder changes between these calls. The refusal must repeat each time, with
  // class "Ignore" and no payload, so asking once must not make the file count as new again.
  for (int i = 0; i < 3; i++) {
    auto again = capture::getImage_FileSystem(work_.Sub("drop"), ch_);
    EXPECT_EQ(again.ErrorText(), "File not modified");
    EXPECT_EQ(again.sourceError, "Ignore");
    EXPECT_TRUE(again.payload.empty());
  }
  // 4000 lies above the delivered 2000, which makes the folder's newest image new to the channel
  // again.
  SetMtime(work_.WriteFile("drop/later.jpg", "later"), 4000);
  auto next = capture::getImage_FileSystem(work_.Sub("drop"), ch_);
  EXPECT_EQ(capture::ToText(next.payload), "later");
}

// What counts as delivered is the channel's own: another channel reading the same folder (or a
// folder whose newest file has the same time) still gets the image, once.
TEST_F(FileSourceTest, EachChannelGetsEachNewImageOnce) {
  // Equal times in two folders show what the check compares: the modification time held by the
  // channel, not the path.
  SetMtime(work_.WriteFile("a/x.jpg", "a"), 5000);
  SetMtime(work_.WriteFile("b/y.jpg", "b"), 5000);
  TestChannel other;
  EXPECT_TRUE(capture::getImage_FileSystem(work_.Sub("a"), ch_).Ok());
  // y.jpg was not delivered to ch_, yet it is refused, because its time 5000 equals the one stored
  // when a/x.jpg went out.
  EXPECT_EQ(capture::getImage_FileSystem(work_.Sub("b"), ch_).ErrorText(), "File not modified")
      << "the same channel: a file of the time it delivered last";
  auto same = capture::getImage_FileSystem(work_.Sub("a"), other);
  ASSERT_TRUE(same.Ok()) << same.ErrorText();
  EXPECT_EQ(capture::ToText(same.payload), "a");
  EXPECT_EQ(capture::getImage_FileSystem(work_.Sub("a"), other).ErrorText(), "File not modified");
  TestChannel third;
  EXPECT_EQ(capture::ToText(capture::getImage_FileSystem(work_.Sub("b"), third).payload), "b");
}

TEST_F(FileSourceTest, SingleFileAndFailures) {
  // ch_ has delivered nothing yet in this test, so 6000 is new to it. A path naming a file is used
  // directly, which the log shows as "Using file" where a folder gives "Found file".
  SetMtime(work_.WriteFile("one.jpg", "single"), 6000);
  auto r = capture::getImage_FileSystem(work_.Sub("one.jpg"), ch_);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(capture::ToText(r.payload), "single");
  EXPECT_TRUE(log_->Contains("Using file  " + work_.Sub("one.jpg")));

  std::filesystem::create_directories(work_.Sub("empty"));
  struct Case {
    std::optional<std::string> path;
    std::string wantError;
  };
  // An absent path, a folder without images and a path that does not exist each have their own
  // text. The last one comes from stat, so a missing folder is told apart from an empty one. All
  // of them are classed "Ignore".
  const std::vector<Case> cases = {
      {std::nullopt, "Missing file system path"},
      {work_.Sub("empty"), "No file found"},
      {work_.Sub("nowhere"), "stat " + work_.Sub("nowhere") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto f = capture::getImage_FileSystem(c.path, ch_);
    EXPECT_EQ(f.ErrorText(), c.wantError);
    EXPECT_EQ(f.sourceError, "Ignore");
  }
  EXPECT_EQ(capture::GetImageFromFile("", ch_).ErrorText(), "Missing file system path");
  // GetImageFromFile takes one file and does not search: an existing folder is refused here, while
  // getImage_FileSystem looks for the newest image in it.
  EXPECT_EQ(capture::GetImageFromFile(work_.Sub("empty"), ch_).ErrorText(), "Dir not supported");
}

// A file that cannot be read is not delivered: the next capture tries it again instead of calling
// it "File not modified". /proc/self/mem is a regular file that stats fine and whose first bytes
// cannot be read (EIO), even for root.
TEST_F(FileSourceTest, FailedReadDoesNotMarkTheFileDelivered) {
  const std::string path = "/proc/self/mem";
  using Get = capture::CaptureResult (*)(const std::string&, capture::CaptureChannel&);
  // The unary plus turns each captureless lambda into a plain function pointer, which gives the
  // braced list a single element type to deduce. Both ways of reading a file then go through the
  // same checks.
  for (Get get : {+[](const std::string& p, capture::CaptureChannel& c) { return capture::getImage_FileSystem(p, c); },
                  +[](const std::string& p, capture::CaptureChannel& c) { return capture::GetImageFromFile(p, c); }}) {
    TestChannel fresh;
    // The second round is the real check. If the first had stored the file's time before reading,
    // the second would answer "File not modified" and not the read error.
    for (int i = 0; i < 2; i++) {
      auto r = get(path, fresh);
      EXPECT_FALSE(r.Ok()) << i;
      EXPECT_NE(r.ErrorText().find("read /proc/self/mem: input/output error"), std::string::npos) << i << ": " << r.ErrorText();
      EXPECT_EQ(r.sourceError, "Ignore");
    }
    // The stored time is still zero, so it may be written only after the bytes have been read.
    EXPECT_TRUE(tutil::IsZero(fresh.lastFileModTime.load()));
  }
  // A readable file after a failed one is delivered once, then not modified.
  SetMtime(work_.WriteFile("ok.jpg", "good"), 7000);
  // The first call stores 7000 in ch_ and the second finds the same time, so a success through
  // GetImageFromFile marks the file just as the folder source does.
  EXPECT_TRUE(capture::GetImageFromFile(work_.Sub("ok.jpg"), ch_).Ok());
  EXPECT_EQ(capture::GetImageFromFile(work_.Sub("ok.jpg"), ch_).ErrorText(), "File not modified");
}

TEST_F(FileSourceTest, ReadRequestConfigNeverFails) {
  // The function returns a record in each case and reports trouble in the log only. A caller
  // learns of a missing file through fields that have no value.
  auto missing = capture::readRequestConfig(work_.Sub("none.config"));
  EXPECT_FALSE(missing.responseStatus.has_value());
  EXPECT_TRUE(log_->Contains("Missing " + work_.Sub("none.config") + ", "));

  std::string bad = work_.WriteFile("bad.config", "{not json");
  capture::readRequestConfig(bad);
  EXPECT_TRUE(log_->Contains("Error parsing " + bad + ", "));
  EXPECT_TRUE(log_->Contains(", value: {not json"));

  // A large file with a credential and a line break: a masked, escaped excerpt of it.
  const std::string big = "{\"password\": \"fs-secret-9\",\n" + std::string(1 << 20, 'x');
  // Drops the lines of the earlier files, so the checks on every remaining line below concern the
  // big file alone.
  log_->Clear();
  capture::readRequestConfig(work_.WriteFile("big.config", big));
  // In this raw string \n is a backslash followed by the letter n: the line break of the file must
  // appear escaped in the log, and the password's value as three stars.
  EXPECT_TRUE(log_->Contains(R"(, value: {"password": "***",\nxxx)")) << log_->Text().substr(0, 2000);
  // The count is that of the whole file, not of the excerpt: 28 bytes up to and including the line
  // break plus 1048576 times x give 1048604.
  EXPECT_TRUE(log_->Contains("... (" + std::to_string(big.size()) + " bytes)"));
  // Each log line is checked, not just the one with the excerpt, since the value could also slip
  // out through the text of the parse error.
  for (const auto& line : log_->Lines()) {
    EXPECT_EQ(line.find("fs-secret-9"), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_LT(line.size(), 2048u);
  }

  // The channel is a number here where the request file holds text. The record must still deliver
  // responseStatus, so one unfit field does not cost the others.
  std::string partial = work_.WriteFile("partial.config", "{\"channel\": 5, \"responseStatus\": \"\"}");
  auto p = capture::readRequestConfig(partial);
  // The comparison also fails for an absent value, so this tells a status that is present but
  // empty from no status. The wait for the companion ends on exactly that difference.
  EXPECT_EQ(p.responseStatus, "");
}

// A channel of the file-request source attached to feed F1, capturing every 10 minutes.
std::shared_ptr<TestChannel> RequestChannel(std::optional<zindorapisv2::PTZConfig> ptz, bool withFeed = true,
                                           tutil::Duration interval = std::chrono::minutes(10)) {
  auto sc = SourceOfType("FileRequest");
  sc.PTZConfig = std::move(ptz);
  auto ch = MakeChannel("cam1", sc);
  // Takes a copy of the camera record. The channel holds a pointer to a const record, so a change
  // is made on the copy and stored as a new record.
  auto cam = *ch->camera.load();
  if (withFeed) {
    zindorapisv2::DeviceFeedAttachment att;
    att.FeedID = "F1";
    // CaptureConfig is optional and has to hold a value before the attachments are written through
    // it.
    cam.CaptureConfig = zindorapisv2::DeviceCaptureConfig{};
    cam.CaptureConfig->FeedAttachments = std::vector<zindorapisv2::DeviceFeedAttachment>{att};
  }
  ch->camera.store(std::make_shared<const zindorapisv2::DeviceCameraConfig>(cam));
  ch->interval = interval;
  return ch;
}

// Each part may be absent. An absent part and one removed before sending look the same in the
// request file, which the table below relies on.
zindorapisv2::PTZConfig Ptz(std::optional<std::string> mode, std::optional<std::string> loc, std::optional<std::string> rest) {
  zindorapisv2::PTZConfig p;
  p.Mode = std::move(mode);
  p.Location = std::move(loc);
  p.RestLocation = std::move(rest);
  return p;
}

TEST_F(FileSourceTest, RequestFileTextAndTimeout) {
  auto ch = RequestChannel(Ptz("Override", "zr_feed", "Home"));
  std::string data = work_.Sub("data");
  // Read before the call and expected to the nanosecond in requestedAt, which works because the
  // fake clock does not run on by itself between here and the writing of the request.
  tutil::Time asked = tutil::Now();
  auto res = capture::UpdateRequestFile(*ch, data);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().What(), "Timeout sourcing image, " + data + "/tmp/cam1, Ch: cam1");
  EXPECT_EQ(clock_->TotalWaited() >= std::chrono::seconds(60), true);
  // One line goes with each one-second step: lines at 0, 1, 2 and so on up to 60 seconds make 61.
  EXPECT_EQ(log_->Count("Wait on image file, Ch: cam1"), 61);
  // Key order, tabs and the missing final line break are all part of the comparison. The location
  // given as zr_feed goes out with the ID of the attached feed, as zr_feed_F1.
  const std::string want = "{\n"
                           "\t\"channel\": \"cam1\",\n"
                           "\t\"captureInterval\": \"PT10M\",\n"
                           "\t\"ptzConfig\": {\n"
                           "\t\t\"mode\": \"Override\",\n"
                           "\t\t\"location\": \"zr_feed_F1\",\n"
                           "\t\t\"restLocation\": \"Home\"\n"
                           "\t},\n"
                           "\t\"responseStatus\": \"Unknown\",\n"
                           "\t\"requestedAt\": \"" + tutil::FormatRFC3339Nano(asked) + "\"\n"
                           "}";
  EXPECT_EQ(ReadAll(data + "/tmp/request.config"), want);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/tmp/request.config").c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old mask back at
  // once. The file must have 0644 less the masked bits: with a umask of 027 that is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(FileSourceTest, TimeoutThroughTheDispatcherIsGeneral) {
  auto ch = RequestChannel(std::nullopt);
  auto r = capture::getImage_FileRequest(*ch, work_.Sub("data"));
  // A time-out is classed "General", unlike the "Ignore" of a missing or unchanged file, while the
  // error text stays that of UpdateRequestFile.
  EXPECT_EQ(r.sourceError, "General");
  EXPECT_EQ(r.ErrorText(), "Timeout sourcing image, " + work_.Sub("data") + "/tmp/cam1, Ch: cam1");
  // Without a PTZ configuration the key is still written, with an empty object as its value.
  EXPECT_TRUE(ReadAll(work_.Sub("data/tmp/request.config")).find("\"ptzConfig\": {}") != std::string::npos);
}

TEST_F(FileSourceTest, PtzPreparationTable) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    zindorapisv2::PTZConfig ptz;
    bool withFeed;
    tutil::Duration interval;
    int failures;
    // No value means that the field must be absent from the request, not that it goes unchecked.
    std::optional<std::string> wantLocation, wantRest;
    // An empty text skips the log check for that case.
    std::string wantLog;
  };
  // With mode Override or Wait, a zr_feed location becomes zr_feed_ plus the feed ID, even from
  // zr_feed_old; without a feed it is dropped. The rest location stays at 0 failures and again at
  // 3, the threshold shown in the log, but goes at 1 and 2. An interval of 20 seconds removes it
  // even at 0 failures.
  const std::vector<Case> cases = {
      {"override feed placeholder", Ptz("Override", "zr_feed", std::nullopt), true, std::chrono::minutes(10), 0, "zr_feed_F1", std::nullopt, ""},
      {"wait feed placeholder", Ptz("Wait", "zr_feed_old", std::nullopt), true, std::chrono::minutes(10), 0, "zr_feed_F1", std::nullopt, ""},
      {"no feed drops the location", Ptz("Override", "zr_feed", std::nullopt), false, std::chrono::minutes(10), 0, std::nullopt,
       std::nullopt, "PTZ, no feed, Ch: cam1"},
      {"other mode keeps it", Ptz("Patrol", "zr_feed", std::nullopt), true, std::chrono::minutes(10), 0, "zr_feed", std::nullopt, ""},
      {"plain location", Ptz("Override", "Home", std::nullopt), true, std::chrono::minutes(10), 0, "Home", std::nullopt, ""},
      {"rest kept", Ptz(std::nullopt, std::nullopt, "Rest"), true, std::chrono::minutes(10), 0, std::nullopt, "Rest",
       "PTZ rest, Int: 0s, RestLoc: Rest, Ch: cam1"},
      {"rest kept at threshold", Ptz(std::nullopt, std::nullopt, "Rest"), true, std::chrono::minutes(10), 3, std::nullopt, "Rest", ""},
      {"short interval", Ptz(std::nullopt, std::nullopt, "Rest"), true, seconds(20), 0, std::nullopt, std::nullopt,
       "PTZ rest removed, RestLoc: Rest, 3, 0, 20s, 10s, Ch: cam1"},
      {"first failure", Ptz(std::nullopt, std::nullopt, "Rest"), true, std::chrono::minutes(10), 1, std::nullopt, std::nullopt,
       "PTZ rest removed, RestLoc: Rest, 3, 1, 10m0s, 10s, Ch: cam1"},
      {"second failure", Ptz(std::nullopt, std::nullopt, "Rest"), true, std::chrono::minutes(10), 2, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    // The failure count is process-wide state and not part of the channel, so each case sets its
    // own before the request is made.
    capture::GetCaptureState().captureFailureCount = c.failures;
    auto ch = RequestChannel(c.ptz, c.withFeed, c.interval);
    auto res = capture::UpdateRequestFile(*ch, work_.Sub("data"));
    // The time-out is expected in each case. The request file stays behind afterwards, and reading
    // it back shows what was sent.
    ASSERT_FALSE(res);  // nobody answers
    auto sent = capture::readRequestConfig(work_.Sub("data/tmp/request.config"));
    ASSERT_TRUE(sent.ptzConfig.has_value());
    EXPECT_EQ(sent.ptzConfig->Location, c.wantLocation);
    EXPECT_EQ(sent.ptzConfig->RestLocation, c.wantRest);
    EXPECT_EQ(sent.ptzConfig->Mode, c.ptz.Mode);
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(HasLine(c.wantLog));
    }
  }
}

// The companion answers while the worker waits (manual fake clock, one-second steps).
class FileRequestCompanionTest : public FileSourceTest {
 protected:
  // Blocks until the worker thread has entered its n-th wait (a thread still leaving its previous
  // wait counts as a waiter too, so the wait count tells the steps apart).
  bool AwaitNthWait(int n) {
    // This limit runs on the real clock: the fake one stands still until the test moves it and
    // could not end the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (manual_->WaitCount() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    // The count alone says that the n-th wait has begun. This makes sure a thread is in it, so
    // that the next Advance wakes it.
    return manual_->AwaitWaiters(1);
  }

  // Runs the capture on its own thread; on every way out of the test the clock is moved past the
  // time-out so that the thread ends and a failed assertion cannot leave the test hanging.
  struct PendingCapture {
    FileRequestCompanionTest& t;
    std::future<capture::CaptureResult> f;
    // After get() the future is no longer valid and the loop is skipped. Otherwise each turn moves
    // the clock 61 seconds, beyond the 60-second time-out. This must happen before f is destroyed,
    // since the future of std::async blocks until its thread has ended.
    ~PendingCapture() {
      while (f.valid() && f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        t.manual_->Advance(std::chrono::seconds(61));
      }
    }
  };

  // Built after the base fixture's clock and destroyed before it. Without auto-advance a wait
  // lasts until the test calls Advance, which gives the test time to put files in place between
  // two looks of the worker.
  tutil::ScopedFakeClock manual_{tutil::FromUnixSeconds(1'900'000'000), /*autoAdvance=*/false};
};

TEST_F(FileRequestCompanionTest, CompanionWritesTheImage) {
  auto ch = RequestChannel(std::nullopt);
  std::string data = work_.Sub("data");
  work_.WriteFile("data/tmp/cam1", "stale image");  // removed before the wait
  // The thread uses ch and data by reference. Both are declared earlier, so pending is destroyed
  // first and ends the thread while they still exist.
  PendingCapture pending{*this, std::async(std::launch::async, [&] { return capture::getImage_FileRequest(*ch, data); })};
  ASSERT_TRUE(AwaitNthWait(1));
  // By the first wait the old image must be gone, or the worker would take it for the answer to
  // this request.
  EXPECT_FALSE(std::filesystem::exists(data + "/tmp/cam1"));
  manual_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(AwaitNthWait(2));
  // Written while the worker sits in its second wait, so the file is complete before the clock
  // step lets the worker look.
  work_.WriteFile("data/tmp/cam1", "fresh image");
  manual_->Advance(std::chrono::seconds(1));
  auto r = pending.f.get();
  ASSERT_TRUE(r.Ok()) << r.ErrorText();
  EXPECT_EQ(capture::ToText(r.payload), "fresh image");
  EXPECT_EQ(r.sourceError, "None");
  EXPECT_TRUE(HasLine("Got response, Newfile: " + data + "/tmp/cam1, Ch: cam1"));
  EXPECT_EQ(log_->Count("Wait on image file, Ch: cam1"), 2);
}

TEST_F(FileRequestCompanionTest, EmptyResponseStatusEndsTheWaitWithoutImage) {
  auto ch = RequestChannel(std::nullopt);
  std::string data = work_.Sub("data");
  PendingCapture pending{*this, std::async(std::launch::async, [&] { return capture::getImage_FileRequest(*ch, data); })};
  ASSERT_TRUE(AwaitNthWait(1));
  // A status other than the empty text keeps the wait going.
  work_.WriteFile("data/tmp/request.config", "{\"responseStatus\": \"Busy\"}");
  manual_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(AwaitNthWait(2));
  // An empty status is the companion's answer that it is done. The worker stops waiting at its
  // next look instead of running into the time-out.
  work_.WriteFile("data/tmp/request.config", "{\"channel\": \"cam1\", \"responseStatus\": \"\"}");
  manual_->Advance(std::chrono::seconds(1));
  auto r = pending.f.get();
  ASSERT_FALSE(r.Ok());
  // The wait itself ended well, so this is not the "General" of a time-out. The error comes from
  // the stat of the image file, which was not written.
  EXPECT_EQ(r.sourceError, "Ignore");
  EXPECT_EQ(r.ErrorText(), "stat " + data + "/tmp/cam1: No such file or directory");
  EXPECT_TRUE(HasLine("Got response, Status: , Ch: cam1"));
  EXPECT_EQ(log_->Count("Wait on image file, Ch: cam1"), 2);  // "Unknown", then "Busy"
}

TEST_F(FileSourceTest, UnsafeChannelNamesAreRefused) {
  // The channel name becomes a file name under tmp/, so empty names, leading dots, both kinds of
  // separator and NUL are refused. The explicit length 3 is needed for the last one: without it
  // the string would end at the NUL and be the harmless "a".
  const std::vector<std::string> names = {"", ".", "..", ".quarantine", ".cam", "a/b", "..\\x", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    auto sc = SourceOfType("FileRequest");
    auto ch = MakeChannel(name, sc);
    auto r = capture::getImage_FileRequest(*ch, work_.Sub("data"));
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.sourceError, "Ignore");
    // The refusal has to come before anything is written, so not even the request file may appear.
    EXPECT_FALSE(std::filesystem::exists(work_.Sub("data/tmp/request.config")));
    EXPECT_FALSE(capture::UpdateRequestFile(*ch, work_.Sub("data")));
  }
  // The check is not a narrow list of letters: a blank inside a name is allowed.
  EXPECT_TRUE(tutil::IsSafePathComponent("cam 1"));
}

// The request file's record through its field table and back.
TEST(RequestConfigRecord, EveryFieldComesBack) { testsupport::ExpectRoundTrip<capture::RequestConfig>(); }

}  // namespace
