// Replay of buffered frames: pacing, newest first, at most 6 per run 8 s apart, size limits,
// time from the file name, historical upload and deletion.
#include <filesystem>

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
    dir = d->zsBufferContentPath + "/1/feed1";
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
    for (auto& e : fs::recursive_directory_iterator(d->zsBufferContentPath)) n += e.is_regular_file();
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
  EXPECT_TRUE(Has("Has buf frms, no feed, Ch: 1, " + d->zsBufferContentPath + "/1"));
  EXPECT_EQ(FilesLeft(), 1);
  EXPECT_TRUE(sender->Uploads().empty());
}

TEST_F(ReplayTest, SizeLimitsAndUnreadableNames) {
  struct Case {
    size_t size;
    std::string name;  // empty: a normal frame name
    bool removed;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, "", true, "Error size buf frm, Size: 0, "},
      {500, "", false, "Error size buf frm, Size: 500, "},
      {20u * 1024 * 1024 + 1, "", false, "Error size buf frm, Size: 20971521, "},
      {4096, "frame_v1_default_garbage.jpg", false, "Error get buf frm timestamp, "},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    ASSERT_TRUE(tutil::MkdirAll(dir));
    log->Clear();
    ch->hasBufferedContentTestedAt.store(tutil::Time{});
    std::string path = c.name.empty() ? Frame(3, c.size) : dir + "/" + c.name;
    if (!c.name.empty()) {
      ASSERT_TRUE(tutil::WriteFile(path, std::string(c.size, 'j')));
    }
    zddriver::validateBufferedContent(*ch);
    EXPECT_TRUE(Has(c.line)) << c.line;
    EXPECT_EQ(!fs::exists(path), c.removed) << c.line;
  }
  EXPECT_TRUE(sender->Uploads().empty());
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
