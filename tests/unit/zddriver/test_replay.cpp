// Replay of buffered frames: pacing, newest first, at most 6 per run 8 s apart, size limits,
// time from the file name, historical upload and deletion.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/fs_trace.hpp"
#include "test_upload_fakes.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/replay.hpp"
#include "zddriver/storage.hpp"

namespace roadtest {
namespace {

namespace fs = std::filesystem;

class ReplayTest : public RoadTest {
 protected:
  zddriver::SourceSinkPtr ch;
  std::string dir;

  void SetUp() override {
    RoadTest::SetUp();
    api::DeviceCameraConfig cam;
    cam.ContentConfig = api::DeviceCameraContentConfig{};
    cam.ContentConfig->Buffer = false;  // switched off: frames already buffered are still replayed
    ch = Channel("1", cam);
    dir = d->store.BufferContentPath() + "/1/feed1";
    ASSERT_TRUE(tutil::MkdirAll(dir));
  }
  // Buffered frame i, captured at 09:00 + i minutes, modified in the same order.
  std::string Frame(int i, size_t size = 4096) {
    const tutil::Time t = tutil::FromCivilUTC(2026, 3, 1, 9, i, 0);
    const std::string path = dir + "/" + zddriver::FrameFileName(t, ".jpg");
    EXPECT_TRUE(tutil::WriteFile(path, std::string(size, 'j')));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(i));
    return path;
  }
  std::vector<std::string> UploadedTimes() {
    std::vector<std::string> out;
    for (const auto& r : sender->Uploads()) out.push_back(QueryValue(r, "frameTime").value_or("?"));
    return out;
  }
  int FilesLeft() {
    int n = 0;
    for (auto& e : fs::recursive_directory_iterator(d->store.BufferContentPath())) n += e.is_regular_file();
    return n;
  }
};

TEST_F(ReplayTest, TenFramesGoNewestFirstSixPerRunEightSecondsApart) {
  for (int i = 0; i < 10; i++) Frame(i);
  const tutil::Time start = tutil::Now();
  zddriver::validateBufferedContent(*ch);
  ASSERT_EQ(sender->Uploads().size(), 6u);
  EXPECT_EQ(UploadedTimes(), (std::vector<std::string>{"2026-03-01T09:09:00Z", "2026-03-01T09:08:00Z",
                                                        "2026-03-01T09:07:00Z", "2026-03-01T09:06:00Z",
                                                        "2026-03-01T09:05:00Z", "2026-03-01T09:04:00Z"}));
  for (const auto& r : sender->Uploads()) {
    EXPECT_EQ(QueryValue(r, "frameSetControlOptions.PayloadOptions_IsHistoricalForced"), "true");
    EXPECT_EQ(QueryValue(r, "zdchannel"), "1");
  }
  EXPECT_EQ(tutil::Now() - start, tutil::Duration(5 * 8s));
  EXPECT_EQ(FilesLeft(), 4);
  EXPECT_TRUE(Has("Up buf frm, accepted, " + dir + "/frame_v1_default_2026-03-01T09-09-00Z.jpg, 2026-03-01 09:09:00 +0000 UTC, Ch: 1"));
  EXPECT_TRUE(ch->hasBufferedContent.load());
  {
    std::lock_guard lk(ch->validateingBufferedContentLock);
    EXPECT_FALSE(ch->validateingBufferedContent);
  }

  // Too early for the next run (it found frames: one minute).
  clock->Advance(10s);
  zddriver::validateBufferedContent(*ch);
  EXPECT_EQ(sender->Uploads().size(), 6u);
  clock->Advance(15s);  // a minute after the first run began
  zddriver::validateBufferedContent(*ch);
  EXPECT_EQ(sender->Uploads().size(), 10u);
  EXPECT_EQ(FilesLeft(), 0);
  EXPECT_EQ(UploadedTimes().back(), "2026-03-01T09:00:00Z");
}

TEST_F(ReplayTest, UnreachableServiceEndsAtOnceAndWaitsTwoMinutes) {
  Frame(1);
  SetConn(false);
  zddriver::validateBufferedContent(*ch);
  EXPECT_TRUE(sender->Uploads().empty());
  EXPECT_FALSE(ch->hasBufferedContent.load());
  SetConn(true);
  clock->Advance(119s);
  zddriver::validateBufferedContent(*ch);
  EXPECT_TRUE(sender->Uploads().empty());
  clock->Advance(1s);
  zddriver::validateBufferedContent(*ch);
  EXPECT_EQ(sender->Uploads().size(), 1u);
  EXPECT_EQ(FilesLeft(), 0);
}

TEST_F(ReplayTest, DetachedChannelKeepsItsFrames) {
  Frame(1);
  ch->feedID.store(std::nullopt);
  zddriver::validateBufferedContent(*ch);
  EXPECT_TRUE(Has("Has buf frms, no feed, Ch: 1, " + d->store.BufferContentPath() + "/1"));
  EXPECT_EQ(FilesLeft(), 1);
  EXPECT_TRUE(sender->Uploads().empty());
}

TEST_F(ReplayTest, SizeLimitsAndUnreadableNames) {
  // An empty file is removed; any other frame the replay will not send is moved aside into the
  // channel's quarantine folder (and nothing is left at its buffer path).
  struct Case {
    size_t size;
    std::string name;  // empty: a normal frame name
    bool quarantined;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, "", false, "Error size buf frm, Size: 0, "},
      {500, "", true, "Error size buf frm, Size: 500, "},
      {20u * 1024 * 1024 + 1, "", true, "Error size buf frm, Size: 20971521, "},
      {4096, "frame_v1_default_garbage.jpg", true, "Error get buf frm timestamp, "},
  };
  const std::string quarantine = d->store.BufferContentPath() + "/.quarantine/1";
  for (const auto& c : cases) {
    fs::remove_all(d->store.BufferContentPath());
    ASSERT_TRUE(tutil::MkdirAll(dir));
    log->Clear();
    ch->hasBufferedContentTestedAt.store(tutil::MonoTime{});
    std::string path = c.name.empty() ? Frame(3, c.size) : dir + "/" + c.name;
    if (!c.name.empty()) {
      ASSERT_TRUE(tutil::WriteFile(path, std::string(c.size, 'j')));
    }
    zddriver::validateBufferedContent(*ch);
    EXPECT_TRUE(Has(c.line)) << c.line;
    EXPECT_FALSE(fs::exists(path)) << c.line;
    const std::string aside = quarantine + "/" + tutil::BaseName(path);
    EXPECT_EQ(fs::exists(aside), c.quarantined) << c.line;
    EXPECT_EQ(Count("Buf frm moved aside, " + aside + ", Ch: 1"), c.quarantined ? 1 : 0) << c.line;
  }
  EXPECT_TRUE(sender->Uploads().empty());
}

// The newest buffered frames are ones the replay will not send (too large; unreadable): they are
// moved aside, each reported once, and the older frames are replayed in the same run instead of
// staying stuck behind them. freeSpace then takes the quarantined frames first.
TEST_F(ReplayTest, FramesThatCannotBeSentAreMovedAsideAndTheOlderOnesGoOn) {
  const std::string older = Frame(1);
  const std::string old2 = Frame(2);
  const std::string big = Frame(5, 20u * 1024 * 1024 + 1);
  // Unreadable: a link (the walk takes it like a file) to a file whose bytes cannot be read.
  const std::string unreadable = dir + "/" + zddriver::FrameFileName(tutil::FromCivilUTC(2026, 3, 1, 9, 9, 0), ".jpg");
  fs::create_symlink("/proc/self/mem", unreadable);
  zddriver::validateBufferedContent(*ch);
  const std::string quarantine = d->store.BufferContentPath() + "/.quarantine/1/";
  EXPECT_EQ(Count("Error read buf frm, " + unreadable + ", Err: "), 1);
  EXPECT_EQ(Count("Error size buf frm, Size: 20971521, " + big), 1);
  EXPECT_EQ(Count("Buf frm moved aside, "), 2);
  EXPECT_TRUE(fs::is_symlink(quarantine + tutil::BaseName(unreadable)));
  EXPECT_TRUE(fs::exists(quarantine + tutil::BaseName(big)));
  EXPECT_EQ(UploadedTimes(), (std::vector<std::string>{"2026-03-01T09:02:00Z", "2026-03-01T09:01:00Z"}));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(old2));

  // Reported once: a later run finds nothing more to say about them.
  log->Clear();
  clock->Advance(2min);
  Frame(3);
  zddriver::validateBufferedContent(*ch);
  EXPECT_EQ(sender->Uploads().size(), 3u);
  EXPECT_FALSE(Has("Error "));
  EXPECT_FALSE(Has("moved aside"));

  // freeSpace removes the quarantined frames before anything else (the link frees 0 bytes, the
  // large frame enough).
  const std::string kept = Frame(4);
  d->channels.Replace({ch});
  zddriver::freeSpace(*d, 1);
  EXPECT_EQ(Count("Del free space, Size: "), 2);
  EXPECT_EQ(Count("Del free space, Size: 20971521, File: " + quarantine), 1);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::is_empty(quarantine));
}

// A run that never ends would hang the test: the statement runs in a child process that gets 20 s
// of real time, and passes when it ends by itself with status 0.
#define EXPECT_RUN_ENDS(statement)                                          \
  do {                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                         \
    EXPECT_EXIT(                                                            \
        {                                                                   \
          ::alarm(20);                                                      \
          statement;                                                        \
          std::_Exit(0);                                                    \
        },                                                                  \
        ::testing::ExitedWithCode(0), "");                                  \
  } while (0)

// A channel named ".quarantine" would make its buffer the quarantine itself: an unsendable frame
// would be "moved" onto itself for ever. Names starting with "." are refused.
TEST_F(ReplayTest, ChannelNamesStartingWithADotAreRefused) {
  for (const std::string name : {".quarantine", ".hidden"}) {
    SCOPED_TRACE(name);
    auto dotted = Channel(name, ch->camera.load() ? *ch->camera.load() : api::DeviceCameraConfig{});
    const std::string bufDir = d->store.BufferContentPath() + "/" + name + "/feed1";
    ASSERT_TRUE(tutil::MkdirAll(bufDir));
    const std::string frame = bufDir + "/" + zddriver::FrameFileName(tutil::FromCivilUTC(2026, 3, 1, 9, 0, 0), ".jpg");
    ASSERT_TRUE(tutil::WriteFile(frame, std::string(500, 'j')));  // too small: would be moved aside
    EXPECT_FALSE(zddriver::ChannelBufferDir(*dotted));
    EXPECT_FALSE(zddriver::ChannelQuarantineDir(*dotted));
    EXPECT_TRUE(Has("Error unsafe channel name for buffer dir, refused, Ch: " + name));
    EXPECT_RUN_ENDS(zddriver::validateBufferedContent(*dotted));
    EXPECT_TRUE(fs::exists(frame));
  }
}

// However the quarantine came to lie where the buffer is (here a link to it), a frame that is
// already there ends the run instead of being moved onto itself.
TEST_F(ReplayTest, AFrameAlreadyInTheQuarantineEndsTheRun) {
  fs::create_directories(d->store.BufferContentPath() + "/.quarantine");
  fs::create_directory_symlink(d->store.BufferContentPath() + "/1", d->store.BufferContentPath() + "/.quarantine/1");
  const std::string frame = Frame(3, 500);
  const std::string older = Frame(1);
  EXPECT_RUN_ENDS({
    zddriver::validateBufferedContent(*ch);
    if (!Has("Error moving buf frm aside, " + frame)) std::_Exit(3);
    if (Has("Buf frm moved aside")) std::_Exit(4);
  });
  EXPECT_TRUE(fs::exists(frame));
  EXPECT_TRUE(fs::exists(older));  // the run ended there
}

// A frame moved aside under a name the quarantine already holds (the same capture time buffered
// again after a restart) is kept beside the earlier one, not over it.
TEST_F(ReplayTest, ANameClashInTheQuarantineKeepsBothFrames) {
  const std::string quarantine = d->store.BufferContentPath() + "/.quarantine/1";
  const std::string frame = Frame(3, 500);
  ASSERT_TRUE(tutil::MkdirAll(quarantine));
  const std::string earlier = quarantine + "/" + tutil::BaseName(frame);
  ASSERT_TRUE(tutil::WriteFile(earlier, "earlier"));
  zddriver::validateBufferedContent(*ch);
  EXPECT_FALSE(fs::exists(frame));
  EXPECT_EQ(tutil::ReadFile(earlier).value_or(""), "earlier");
  std::vector<std::string> held;
  for (auto& e : fs::directory_iterator(quarantine)) held.push_back(e.path().filename().string());
  ASSERT_EQ(held.size(), 2u);
  for (const auto& name : held) {
    if (quarantine + "/" + name == earlier) continue;
    EXPECT_EQ(tutil::ReadFile(quarantine + "/" + name).value_or(""), std::string(500, 'j'));
    EXPECT_TRUE(Has("Buf frm moved aside, " + quarantine + "/" + name + ", Ch: 1"));
    EXPECT_TRUE(name.ends_with(".jpg")) << name;
  }
}

// The scenario: a frame the replay will not send is moved into a quarantine that does not exist yet.
TEST_F(ReplayTest, DISABLED_QuarantineScenario) {
  Frame(3, 500);
  testsupport::BeginFsTrace();
  zddriver::validateBufferedContent(*ch);
  testsupport::EndFsTrace();
  EXPECT_TRUE(Has("Buf frm moved aside, "));
}

// Moving a frame aside is a rename between folders: both are synced, and the quarantine's new
// folders before the frame goes into them.
TEST(QuarantineOrder, KeepsThePowerCutOrder) {
  auto run = testsupport::RunTracedScenario("ReplayTest.DISABLED_QuarantineScenario");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  int moves = 0;
  for (const auto& e : run.events) moves += e.op == "rename" && e.path2.find("/.quarantine/1/") != std::string::npos;
  EXPECT_EQ(moves, 1);
  for (const auto& v : testsupport::PowerCutViolations(run.events)) ADD_FAILURE() << v;
}

TEST_F(ReplayTest, RejectedFrameIsDeletedAndUploadErrorKeepsIt) {
  const std::string older = Frame(1);
  const std::string newer = Frame(2);
  sender->Push(Step::Reject("TooOld"));
  sender->Push(Step::Status(500));
  zddriver::validateBufferedContent(*ch);
  EXPECT_TRUE(Has("Up buf frm, not accepted, " + newer + ", 2026-03-01 09:02:00 +0000 UTC, Ch: 1"));
  EXPECT_FALSE(fs::exists(newer));
  EXPECT_TRUE(Has("Error up buf frm, " + older + ", 2026-03-01 09:01:00 +0000 UTC, Err: "));
  EXPECT_TRUE(fs::exists(older));
}

TEST_F(ReplayTest, SecondStartWhileRunningStartsNothing) {
  Frame(1);
  {
    std::lock_guard lk(ch->validateingBufferedContentLock);
    ch->validateingBufferedContent = true;
  }
  zddriver::startBufferedContentValidation(ch);
  EXPECT_TRUE(sender->Uploads().empty());
  EXPECT_TRUE(tutil::IsZero(ch->hasBufferedContentTestedAt.load()));
  EXPECT_EQ(FilesLeft(), 1);
}

}  // namespace
}  // namespace roadtest
