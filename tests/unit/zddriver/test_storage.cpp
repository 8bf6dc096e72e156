// Local frame files: directory naming, frame file names, the writes, buffering pause and freeing
// space.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "capture/file_search.hpp"
#include "settings/worker_settings.hpp"
#include "support/fs_trace.hpp"
#include "test_upload_fakes.hpp"
#include "tutil/duration.hpp"
#include "tutil/files.hpp"
#include "zddriver/channel_config.hpp"
#include "zddriver/storage.hpp"

namespace roadtest {
namespace {

namespace fs = std::filesystem;
using zddriver::FrameDirectory;
using zddriver::FrameFileName;

const tutil::Time kT = tutil::FromCivilUTC(2024, 3, 5, 14, 10, 0, 250'000'000);

struct NamingRow {
  std::optional<std::string> options;
  std::optional<std::string> feed;
  std::string expected;
};

TEST(FrameNaming, EveryRowOfTheOptionsTable) {
  const std::vector<NamingRow> rows = {
      {std::nullopt, "f1", "/data/2024/03/05"},
      {"DirNameYearMonthDay", "f1", "/data/2024/03/05"},
      {"DirNameNone", "f1", "/data"},
      {"DirNameYearMonth", "f1", "/data/2024/03"},
      {"DirNameYear", "f1", "/data/2024"},
      {"DirNameFeedIdYearMonthDay", "f1", "/data/f1/2024/03/05"},
      {"DirNameFeedIdYearMonth", "f1", "/data/f1/2024/03"},
      {"DirNameFeedIdYear", "f1", "/data/f1/2024"},
      {"DirNameFeedId", "f1", "/data/f1"},
      {"DirNameFeedIdYearMonthDay", std::nullopt, "/data/2024/03/05"},
      {"DirNameFeedId", std::nullopt, "/data/2024/03/05"},
      {"xyz", "f1", "/data/2024/03/05"},
      {"", "f1", "/data/2024/03/05"},
      // The first keyword of the table order wins, wherever it stands in the text.
      {"DirNameFeedId,DirNameNone", "f1", "/data"},
  };
  for (const auto& r : rows) {
    auto dir = FrameDirectory("/data", r.options, r.feed, kT);
    ASSERT_TRUE(dir) << r.options.value_or("<absent>");
    EXPECT_EQ(*dir, r.expected) << r.options.value_or("<absent>") << " feed " << r.feed.value_or("<absent>");
  }
}

TEST(FrameNaming, UnsafeFeedIdentifierIsRefused) {
  tutil::ScopedLogCapture log;
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", ".quarantine", ".f", "a/b", "..\\x", std::string("a\0b", 3)}) {
    EXPECT_FALSE(FrameDirectory("/data", std::string("DirNameFeedId"), bad, kT)) << bad;
  }
  // Rows that do not use the feed identifier do not care about it.
  EXPECT_EQ(FrameDirectory("/data", std::string("DirNameNone"), std::string(".."), kT), "/data");
  EXPECT_TRUE(tutil::IsSafePathComponent("feed-1.b"));
}

TEST(FrameNaming, FileNames) {
  EXPECT_EQ(FrameFileName(tutil::FromCivilUTC(2024, 3, 5, 14, 10, 0, 123'456'789), ".jpg"),
            "frame_v1_default_2024-03-05T14-10-00.123456Z.jpg");
  EXPECT_EQ(FrameFileName(tutil::FromCivilUTC(2024, 3, 5, 14, 10, 0, 500'000'000), ".jpg"),
            "frame_v1_default_2024-03-05T14-10-00.5Z.jpg");
  EXPECT_EQ(FrameFileName(tutil::FromCivilUTC(2024, 3, 5, 14, 10, 0), ".jpg"), "frame_v1_default_2024-03-05T14-10-00Z.jpg");
  EXPECT_EQ(FrameFileName(tutil::FromCivilUTC(2024, 3, 5, 14, 10, 0), ".CR2"), "frame_v1_default_2024-03-05T14-10-00Z.CR2");
  // The replay reads the time back from the name.
  auto t = tutil::ParseTimestampFromOurFile("/x/frame_v1_default_2024-03-05T14-10-00.25Z.jpg");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, kT);
}

class StorageTest : public RoadTest {};

void SetMtime(const std::string& path, tutil::Time t) {
  const int64_t ns = t.time_since_epoch().count();
  timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}


TEST_F(StorageTest, WritePayloadFromBytesWritesTheWholeFrameWithItsName) {
  auto ch = Channel("1");
  const std::string base = tmp.path() + "/persist";
  ASSERT_TRUE(zddriver::WritePayloadFromBytes(*ch, "JPEGDATA", kT, std::string("DirNameFeedIdYearMonthDay"), base));
  const std::string path = base + "/feed1/2024/03/05/frame_v1_default_2024-03-05T14-10-00.25Z.jpg";
  EXPECT_EQ(tutil::ReadFile(path).value_or(""), "JPEGDATA");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_write, fs::perms::none);
  // Nothing but the frame is left in the folder (no temporary file).
  int n = 0;
  for (auto& e : fs::directory_iterator(base + "/feed1/2024/03/05")) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
}

TEST_F(StorageTest, WriteFailuresAreLoggedAndReported) {
  auto ch = Channel("1");
  // The base is a file: the directory cannot be made and the write fails.
  const std::string base = tmp.path() + "/afile";
  ASSERT_TRUE(tutil::WriteFile(base, "x"));
  EXPECT_FALSE(zddriver::WritePayloadFromBytes(*ch, "JPEG", kT, std::string("DirNameNone"), base + "/sub"));
  EXPECT_TRUE(Has("Error creating dir, " + base + "/sub, Err: "));
  EXPECT_TRUE(Has("Error wrt frame, " + base + "/sub/frame_v1_default_2024-03-05T14-10-00.25Z.jpg, Err: "));
  // An unsafe feed identifier refuses the write.
  ch->feedID_Stable.store("..");
  EXPECT_FALSE(zddriver::WritePayloadFromBytes(*ch, "JPEG", kT, std::string("DirNameFeedId"), tmp.path() + "/p"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/p"));
}

TEST_F(StorageTest, RawFileMoveAndCopyKeepTheExtension) {
  auto ch = Channel("1");
  const std::string raw = tmp.path() + "/IMG_0001.CR2";
  ASSERT_TRUE(tutil::WriteFile(raw, "RAWDATA"));
  const tutil::Time t = tutil::FromCivilUTC(2024, 3, 5, 14, 10, 0);
  zddriver::WritePayloadFromFile(*ch, raw, t, std::string("DirNameNone"), tmp.path() + "/a", false);
  EXPECT_EQ(tutil::ReadFile(tmp.path() + "/a/frame_v1_default_2024-03-05T14-10-00Z.CR2").value_or(""), "RAWDATA");
  EXPECT_TRUE(fs::exists(raw));  // copied
  zddriver::WritePayloadFromFile(*ch, raw, t, std::string("DirNameNone"), tmp.path() + "/b", true);
  EXPECT_EQ(tutil::ReadFile(tmp.path() + "/b/frame_v1_default_2024-03-05T14-10-00Z.CR2").value_or(""), "RAWDATA");
  EXPECT_FALSE(fs::exists(raw));  // moved
  // A file without extension keeps none; a missing source is logged.
  zddriver::WritePayloadFromFile(*ch, tmp.path() + "/missing", t, std::string("DirNameNone"), tmp.path() + "/c", true);
  EXPECT_TRUE(Has("Error moving frame, " + tmp.path() + "/missing->" + tmp.path() +
                  "/c/frame_v1_default_2024-03-05T14-10-00Z, "));
}

// Only the cross-device failure itself falls back to a copy, not a failure whose text happens to
// read "different disk drive" (here a folder of that name in the paths).
TEST_F(StorageTest, MoveFailureIsToldByItsCodeNotByItsText) {
  auto ch = Channel("1");
  const std::string folder = tmp.path() + "/different disk drive";
  ASSERT_TRUE(tutil::MkdirAll(folder));
  const tutil::Time t = tutil::FromCivilUTC(2024, 3, 5, 14, 10, 0);
  zddriver::WritePayloadFromFile(*ch, folder + "/missing.NEF", t, std::string("DirNameNone"), folder + "/out", true);
  EXPECT_TRUE(Has("Error moving frame, " + folder + "/missing.NEF->" + folder +
                  "/out/frame_v1_default_2024-03-05T14-10-00Z.NEF, rename " + folder + "/missing.NEF " + folder +
                  "/out/frame_v1_default_2024-03-05T14-10-00Z.NEF: no such file or directory"))
      << log->Text();
  EXPECT_FALSE(Has("Error copy frame after move"));
}

TEST_F(StorageTest, CrossDeviceMoveBecomesACopy) {
  // /dev/shm is a different file system from the test's temporary folder on most machines.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  struct stat a {}, b {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &a), 0);
  ASSERT_EQ(::stat("/dev/shm", &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "same file system";
  auto ch = Channel("1");
  const std::string src = "/dev/shm/road_test_raw_" + std::to_string(::getpid()) + ".NEF";
  ASSERT_TRUE(tutil::WriteFile(src, "RAW"));
  const tutil::Time t = tutil::FromCivilUTC(2024, 3, 5, 14, 10, 0);
  zddriver::WritePayloadFromFile(*ch, src, t, std::string("DirNameNone"), tmp.path() + "/x", true);
  EXPECT_EQ(tutil::ReadFile(tmp.path() + "/x/frame_v1_default_2024-03-05T14-10-00Z.NEF").value_or(""), "RAW");
  EXPECT_FALSE(Has("Error moving frame"));
  (void)tutil::RemoveFile(src);
}

TEST_F(StorageTest, CanBufferPausesAfterFreeSpace) {
  ASSERT_EQ(d->settings.updateCheckIntervalMinutes, 5);
  EXPECT_TRUE(zddriver::canBuffer(*d));  // never freed
  auto ch = Channel("1");
  d->channels.Replace({ch});
  zddriver::freeSpace(*d, 1000);  // frees nothing, still starts the pause
  EXPECT_FALSE(zddriver::canBuffer(*d));
  clock->Advance(6min + 59s);
  EXPECT_FALSE(zddriver::canBuffer(*d));
  clock->Advance(2s);
  EXPECT_TRUE(zddriver::canBuffer(*d));
  settings::WorkerSettings dev = Settings(tmp.Sub("dev"));
  dev.updateCheckIntervalMinutes = 1;  // development builds: 3 minutes
  d = NewDriver(dev);
  d->channels.Replace({Channel("1")});
  zddriver::freeSpace(*d, 1000);
  clock->Advance(3min + 1s);
  EXPECT_TRUE(zddriver::canBuffer(*d));
}

TEST_F(StorageTest, FreeSpaceRemovesBufferedFramesUntilEnough) {
  api::DeviceCameraConfig cam;
  cam.ContentConfig = api::DeviceCameraContentConfig{};
  auto ch = Channel("1", cam);
  d->channels.Replace({ch});
  const std::string dir = d->store.BufferContentPath() + "/1/feed1";
  ASSERT_TRUE(tutil::MkdirAll(dir));
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(tutil::WriteFile(dir + "/frame_v1_default_2024-03-05T14-1" + std::to_string(i) + "-00Z.jpg",
                                 std::string(2'000'000, 'x')));
  zddriver::freeSpace(*d, 5'000'000);
  EXPECT_EQ(Count("Del free space, Size: 2000000, File: "), 3);
  EXPECT_FALSE(Has("No file to free space"));  // stopped as soon as enough was freed
  EXPECT_FALSE(capture::filePathRandom(dir).value());
  // Empty buffers: three fruitless picks end it.
  log->Clear();
  zddriver::freeSpace(*d, 5'000'000);
  EXPECT_EQ(Count("No file to free space, Dir: " + d->store.BufferContentPath() + "/1, Err: "), 3);
}

// Frames the replay moved aside (in the quarantine of every buffer root) and the buffers of
// channels no longer configured (in the device's own buffer folder) are what goes first: only then
// are buffered frames of configured channels taken. Files that are not frames stay, and so does
// anything in a configured buffer folder that no channel names (it may be the user's).
TEST_F(StorageTest, FreeSpaceTakesTheQuarantinesAndOrphanedChannelsFirst) {
  api::DeviceCameraConfig cam;
  cam.ContentConfig = api::DeviceCameraContentConfig{};
  auto ch1 = Channel("1", cam);
  cam.ContentConfig->BufferDir = tmp.path() + "/otherbuf";
  auto ch2 = Channel("2", cam);
  d->channels.Replace({ch1, ch2});
  const std::string buf = d->store.BufferContentPath();
  auto file = [&](const std::string& path, int ageMinutes) {
    EXPECT_TRUE(tutil::MkdirAll(tutil::DirName(path)) && tutil::WriteFile(path, std::string(2000, 'x')));
    SetMtime(path, tutil::Now() - std::chrono::minutes(ageMinutes));
    return path;
  };
  const std::vector<std::string> configured = {
      file(buf + "/1/feed1/frame_v1_default_2024-03-05T14-10-00Z.jpg", 90),
      file(buf + "/1/feed1/frame_v1_default_2024-03-05T14-11-00Z.jpg", 89),
      file(tmp.path() + "/otherbuf/2/feed1/frame_v1_default_2024-03-05T14-12-00Z.jpg", 88),
  };
  const std::vector<std::string> quarantined = {
      file(buf + "/.quarantine/1/frame_v1_default_2024-03-05T13-00-00Z.jpg", 5),
      file(buf + "/.quarantine/gone/frame_v1_default_2024-03-05T13-01-00Z.jpg", 5),
      file(tmp.path() + "/otherbuf/.quarantine/2/frame_v1_default_2024-03-05T13-02-00Z.jpg", 5),
  };
  const std::string orphanOld = file(buf + "/gone/feedX/frame_v1_default_2024-03-05T12-00-00Z.jpg", 30);
  const std::string orphanNew = file(buf + "/gone/feedX/frame_v1_default_2024-03-05T12-01-00Z.jpg", 20);
  const std::string notAFrame = file(buf + "/gone/notes.txt", 60);
  const std::string notOurs = file(tmp.path() + "/otherbuf/photos/frame_v1_default_2024-03-05T11-00-00Z.jpg", 60);

  zddriver::freeSpace(*d, 7000);  // the three quarantined frames and the older orphaned one
  for (const auto& f : quarantined) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(orphanOld));
  EXPECT_TRUE(Has("Del free space, Size: 2000, File: " + orphanOld));
  for (const auto& f : {orphanNew, notAFrame, notOurs}) EXPECT_TRUE(fs::exists(f)) << f;
  for (const auto& f : configured) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(Count("Del free space, Size: 2000, File: "), 4);

  // Needing more: the rest of the orphaned buffer goes, then configured frames.
  log->Clear();
  zddriver::freeSpace(*d, 4000);
  EXPECT_FALSE(fs::exists(orphanNew));
  EXPECT_EQ(Count("Del free space, Size: 2000, File: "), 2);
  EXPECT_TRUE(fs::exists(notAFrame));
  EXPECT_TRUE(fs::exists(notOurs));
}

// Sets or clears the immutable attribute of a directory (nothing inside it can be removed, even by
// root). False where the file system or the privileges do not allow it.
bool SetImmutable(const std::string& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A buffered frame that cannot be removed frees nothing: each pick of it is a miss, so the pass
// ends after three such picks instead of picking it forever.
TEST_F(StorageTest, FreeSpaceCountsAFailedRemovalAsAMiss) {
  api::DeviceCameraConfig cam;
  cam.ContentConfig = api::DeviceCameraContentConfig{};
  auto ch = Channel("1", cam);
  d->channels.Replace({ch});
  const std::string dir = d->store.BufferContentPath() + "/1/feed1";
  const std::string f = dir + "/frame_v1_default_2024-03-05T14-10-00Z.jpg";
  ASSERT_TRUE(tutil::MkdirAll(dir));
  ASSERT_TRUE(tutil::WriteFile(f, ""));
  if (!SetImmutable(dir, true)) GTEST_SKIP() << "immutable attribute not available here";
  struct Restore {
    std::string dir;
    ~Restore() { SetImmutable(dir, false); }
  } restore{dir};
  zddriver::freeSpace(*d, 1000);
  EXPECT_EQ(Count("Error free space, File: " + f + ", Err: "), 3);
  EXPECT_FALSE(Has("Del free space"));
  EXPECT_TRUE(fs::exists(f));
}

TEST_F(StorageTest, FreeSpaceSkipsAChannelWhoseReplayRuns) {
  api::DeviceCameraConfig cam;
  cam.ContentConfig = api::DeviceCameraContentConfig{};
  auto ch = Channel("1", cam);
  d->channels.Replace({ch});
  const std::string f = d->store.BufferContentPath() + "/1/feed1/frame_v1_default_2024-03-05T14-10-00Z.jpg";
  ASSERT_TRUE(tutil::MkdirAll(tutil::DirName(f)));
  ASSERT_TRUE(tutil::WriteFile(f, "x"));
  ch->validateingBufferedContent = true;
  zddriver::freeSpace(*d, 1);
  EXPECT_TRUE(fs::exists(f));
  ch->validateingBufferedContent = false;
  zddriver::freeSpace(*d, 1);
  EXPECT_FALSE(fs::exists(f));
}

// Temporaries that a kill during a frame write or a rewrite of zs.config, zs.requests or the
// version directive left behind are removed when the driver is created at start-up; finished
// files and other names stay.
TEST_F(StorageTest, StartUpRemovesWriteTemporariesOfEarlierRuns) {
  const std::string data = tmp.path() + "/data2";
  const std::vector<std::string> stale = {
      data + "/contentbuffer/1/feed1/.frame_v1_default_2024-03-05T14-10-00Z.jpg.Ab12Cd.tmp",
      data + "/content/2024/03/05/.frame_v1_default_2024-03-05T14-10-00.25Z.jpg.x9Y8z7.tmp",
      data + "/config/.zs.config.QwErTy.tmp",
      data + "/config/.zs.version.config.QwErTy.tmp",
      data + "/config/.zs.requests.AsDfGh.tmp",
  };
  const std::vector<std::string> kept = {
      data + "/contentbuffer/1/feed1/frame_v1_default_2024-03-05T14-10-00Z.jpg",
      data + "/content/2024/03/05/.frame_v1_default_2024-03-05T14-10-00.25Z.jpg",
      data + "/content/other.tmp",
      data + "/config/zs.config",
      data + "/config/.zs.config.bak.QwErTy.tmp",
      data + "/config/.zs.version.config.old.QwErTy.tmp",
  };
  for (const auto& f : stale) ASSERT_TRUE(tutil::MkdirAll(tutil::DirName(f)) && tutil::WriteFile(f, std::string(1000, 't')));
  for (const auto& f : kept) ASSERT_TRUE(tutil::MkdirAll(tutil::DirName(f)) && tutil::WriteFile(f, "keep"));
  drivertest::KeepDriver(zddriver::NewZS(Settings(data)));
  for (const auto& f : stale) {
    EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(Has("Del tmp file, Size: 1000, " + f)) << f;
  }
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

// freeSpace removes the temporaries of earlier runs (modified before the worker started) in the
// channels' buffers and beside zs.config, counting them as freed; a temporary of this run (a write
// in progress) stays.
TEST_F(StorageTest, FreeSpaceRemovesWriteTemporariesOfEarlierRunsOnly) {
  api::DeviceCameraConfig cam;
  cam.ContentConfig = api::DeviceCameraContentConfig{};
  cam.ContentConfig->BufferDir = tmp.path() + "/otherbuf";
  auto ch = Channel("1", cam);
  d->channels.Replace({ch});
  const tutil::Time started = d->settings.workerStartedAt;
  const std::string dir = tmp.path() + "/otherbuf/1/feed1";
  const std::string old1 = dir + "/.frame_v1_default_2024-03-05T14-10-00Z.jpg.aaaaaa.tmp";
  const std::string old2 = tutil::DirName(d->store.ConfigPath()) + "/.zs.config.bbbbbb.tmp";
  const std::string current = dir + "/.frame_v1_default_2024-03-05T14-20-00Z.jpg.cccccc.tmp";
  const std::string frame = dir + "/frame_v1_default_2024-03-05T14-00-00Z.jpg";
  ASSERT_TRUE(tutil::MkdirAll(dir));
  for (const auto& f : {old1, old2, current, frame}) ASSERT_TRUE(tutil::WriteFile(f, std::string(3000, 't')));
  SetMtime(old1, started - 1h);
  SetMtime(old2, started - 1s);
  SetMtime(current, started + 1s);
  zddriver::freeSpace(*d, 6000);  // the two old temporaries are enough
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old2));
  EXPECT_TRUE(fs::exists(current));
  EXPECT_TRUE(fs::exists(frame));
  EXPECT_EQ(Count("Del tmp file, Size: 3000, "), 2);
  EXPECT_FALSE(Has("Del free space"));
}

// Buffer and persist folders that only the configuration names lose the frame temporaries of
// earlier runs when a configuration first names them; a write of this run in progress (modified
// after the worker started) stays, and so do finished frames.
TEST_F(StorageTest, ConfiguredFoldersLoseTheTemporariesOfEarlierRuns) {
  const tutil::Time started = d->settings.workerStartedAt;
  const std::string buf = tmp.path() + "/cfgbuf", p1 = tmp.path() + "/cfgp1", p2 = tmp.path() + "/cfgp2";
  const std::string tmpName = "/.frame_v1_default_2024-03-05T14-10-00Z.jpg.Zx12Cv.tmp";
  const std::vector<std::string> stale = {buf + "/1/feed1" + tmpName, p1 + "/2024/03/05" + tmpName, p2 + tmpName};
  const std::string current = p1 + "/.frame_v1_default_2024-03-05T14-20-00Z.jpg.Qw12Er.tmp";
  const std::string frame = p2 + "/frame_v1_default_2024-03-05T14-10-00Z.jpg";
  for (const auto& f : stale) {
    ASSERT_TRUE(tutil::MkdirAll(tutil::DirName(f)) && tutil::WriteFile(f, std::string(100, 't')));
    SetMtime(f, started - 1h);
  }
  ASSERT_TRUE(tutil::WriteFile(current, "t") && tutil::WriteFile(frame, "jpeg"));
  SetMtime(current, started + 1s);
  api::ZindorStationConfig cfg;
  api::DeviceCameraConfig cam;
  cam.Channel = "1";
  cam.ConfigID = "cfg-1";
  cam.ContentConfig = api::DeviceCameraContentConfig{};
  cam.ContentConfig->BufferDir = buf;
  cam.ContentConfig->PersistDir = p1;
  cam.ContentConfig->Persist2Dir = p2;
  cfg.Cameras = std::vector<api::DeviceCameraConfig>{cam};
  zddriver::ApplyCameraConfig(*d, &cfg, {});
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(Has("Del tmp file, Size: 100, " + stale[0]));
  EXPECT_TRUE(fs::exists(current));
  EXPECT_TRUE(fs::exists(frame));
}

// The scenario: a buffered frame, a persist copy and a raw file moved and copied, each into folders
// that do not exist yet.
TEST_F(StorageTest, DISABLED_FrameWritesScenario) {
  api::DeviceCameraConfig cam;
  cam.ContentConfig = api::DeviceCameraContentConfig{};
  auto ch = Channel("1", cam);
  d->channels.Replace({ch});
  const std::string raw = tmp.path() + "/output/IMG_0001.CR2";
  ASSERT_TRUE(tutil::MkdirAll(tutil::DirName(raw)) && tutil::WriteFile(raw, "RAW"));
  const std::string copied = tmp.path() + "/output/IMG_0002.CR2";
  ASSERT_TRUE(tutil::WriteFile(copied, "RAW"));
  testsupport::BeginFsTrace();
  EXPECT_TRUE(zddriver::BufferFrame(*ch, std::string(2048, 'j'), kT));
  EXPECT_TRUE(zddriver::WritePayloadFromBytes(*ch, "JPEG", kT, std::nullopt, tmp.path() + "/persist"));
  zddriver::WritePayloadFromFile(*ch, raw, kT, std::nullopt, tmp.path() + "/persist", true);
  zddriver::WritePayloadFromFile(*ch, copied, kT, std::string("DirNameFeedId"), tmp.path() + "/persist2", false);
  testsupport::EndFsTrace();
}

// Frame files reach their folders in power-cut order: every new folder's parent is synced before
// anything goes into it, a frame's folder after its rename, and a raw file moved to another folder
// syncs both folders.
TEST(FrameWritesOrder, KeepThePowerCutOrder) {
  auto run = testsupport::RunTracedScenario("StorageTest.DISABLED_FrameWritesScenario");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  int frameRenames = 0, mkdirs = 0, rawMoves = 0;
  for (const auto& e : run.events) {
    mkdirs += e.op == "mkdir";
    frameRenames += e.op == "rename" && e.path2.ends_with(".jpg");
    rawMoves += e.op == "rename" && e.path.ends_with("IMG_0001.CR2");
  }
  EXPECT_EQ(frameRenames, 2);
  EXPECT_EQ(rawMoves, 1);
  EXPECT_GE(mkdirs, 7);  // contentbuffer/1/feed1, persist/2024/03/05, persist2/feed1
  for (const auto& v : testsupport::PowerCutViolations(run.events)) ADD_FAILURE() << v;
}

// A frame write that fails on a full disk leaves an earlier complete frame of the same name as it
// was (the write's own temporary is gone too). The full disk is a small tmpfs mounted for the test.
TEST_F(StorageTest, FullDiskWriteKeepsTheEarlierCompleteFrame) {
  const std::string mnt = tmp.path() + "/small";
  ASSERT_TRUE(tutil::MkdirAll(mnt));
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mnt};
  auto ch = Channel("1");
  ASSERT_TRUE(zddriver::WritePayloadFromBytes(*ch, std::string(8000, 'A'), kT, std::string("DirNameNone"), mnt));
  const std::string path = mnt + "/" + FrameFileName(kT, ".jpg");
  ASSERT_EQ(tutil::ReadFile(path).value_or(""), std::string(8000, 'A'));
  // Fill the rest of the disk.
  (void)tutil::WriteFile(mnt + "/filler", std::string(64 * 1024, 'f'));
  EXPECT_FALSE(zddriver::WritePayloadFromBytes(*ch, std::string(40000, 'B'), kT, std::string("DirNameNone"), mnt));
  EXPECT_TRUE(Has("Error wrt frame, " + path + ", Err: "));
  EXPECT_TRUE(Has("no space left on device")) << log->Text();
  EXPECT_EQ(tutil::ReadFile(path).value_or("<gone>"), std::string(8000, 'A'));
  int entries = 0;
  for (auto& e : fs::directory_iterator(mnt)) entries += e.path().filename() != "filler";
  EXPECT_EQ(entries, 1);  // no temporary left beside it
}

}  // namespace
}  // namespace roadtest
