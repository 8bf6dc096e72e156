// Searches over frame directories with real files and set modification times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "capture/file_search.hpp"
#include "support/readdir_fault.hpp"
#include "support/temp_dir.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"

namespace {

void SetMtime(const std::string& path, int64_t unixSecs) {
  // time_t is 32 bits on armel: the test times all lie before 2038.
  const auto secs = static_cast<time_t>(unixSecs);
  timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST(FileSearchTest, MostRecentJpgIgnoresOtherExtensionsAndCase) {
  testsupport::TempDir d;
  SetMtime(d.WriteFile("a.JPG", "a"), 1000);
  SetMtime(d.WriteFile("b.JPG.txt", "b"), 3000);
  SetMtime(d.WriteFile("sub/c.jpeg", "c"), 4000);
  SetMtime(d.WriteFile("sub/deeper/d.jpg", "d"), 900);
  auto r = capture::filePathFindMostRecent(d.path());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->path);
  EXPECT_EQ(*r->path, d.Sub("a.JPG"));
  EXPECT_EQ(r->modTime, tutil::FromUnixSeconds(1000));

  auto any = capture::filePathFindMostRecentAny(d.path());
  ASSERT_TRUE(any && any->path);
  EXPECT_EQ(*any->path, d.Sub("sub/c.jpeg"));
}

TEST(FileSearchTest, EqualTimesKeepTheFirstInWalkOrder) {
  testsupport::TempDir d;
  SetMtime(d.WriteFile("b/x.jpg", "1"), 2000);
  SetMtime(d.WriteFile("a/z.jpg", "2"), 2000);
  SetMtime(d.WriteFile("a.jpg", "3"), 2000);
  // Entry names are ordered within their directory: "a" comes before "a.jpg", and the walk goes
  // into "a" before it reaches "a.jpg".
  auto r = capture::filePathFindMostRecent(d.path());
  ASSERT_TRUE(r && r->path);
  EXPECT_EQ(*r->path, d.Sub("a/z.jpg"));
}

TEST(FileSearchTest, EmptyOrMissingDirectoryFindsNothing) {
  testsupport::TempDir d;
  std::filesystem::create_directories(d.Sub("empty"));
  for (const std::string& dir : {d.Sub("empty"), d.Sub("missing")}) {
    auto r = capture::filePathFindMostRecent(dir);
    ASSERT_TRUE(r) << dir;
    EXPECT_FALSE(r->path.has_value());
    EXPECT_TRUE(tutil::IsZero(r->modTime));
    auto rnd = capture::filePathRandom(dir);
    ASSERT_TRUE(rnd);
    EXPECT_FALSE(rnd->has_value());
  }
}

TEST(FileSearchTest, AnyLogsUnreadableEntries) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  testsupport::TempDir d;
  d.WriteFile("locked/x.jpg", "x");
  SetMtime(d.WriteFile("open.raw", "r"), 5000);
  ::chmod(d.Sub("locked").c_str(), 0);
  tutil::ScopedLogCapture log;
  auto r = capture::filePathFindMostRecentAny(d.path());
  ::chmod(d.Sub("locked").c_str(), 0755);
  ASSERT_TRUE(r && r->path);
  EXPECT_EQ(*r->path, d.Sub("open.raw"));
  EXPECT_TRUE(log->Contains("Error walking path,  " + d.Sub("locked")));
}

TEST(FileSearchTest, DirectoryFailingWhileReadFailsEverySearch) {
  // A folder whose listing breaks off (EIO on a failing card): what is missing could be the newest
  // frame, so no search may answer from the part it read. The failure is the search's error,
  // not a logged entry that is passed over.
  testsupport::TempDir d;
  SetMtime(d.WriteFile("frames/a.jpg", "a"), 1000);
  SetMtime(d.WriteFile("frames/b.jpg", "b"), 2000);
  SetMtime(d.WriteFile("frames/c.jpg", "c"), 3000);
  testsupport::ScopedReadDirFault fault(d.Sub("frames"), EIO);
  tutil::ScopedLogCapture log;
  const std::string want = "read " + d.Sub("frames") + ": input/output error";
  auto r = capture::filePathFindMostRecent(d.path());
  ASSERT_FALSE(r) << (r->path ? *r->path : "no file");
  EXPECT_EQ(r.error().What(), want);
  auto any = capture::filePathFindMostRecentAny(d.path());
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().What(), want);
  auto rnd = capture::filePathRandom(d.path());
  ASSERT_FALSE(rnd);
  EXPECT_EQ(rnd.error().What(), want);
  EXPECT_FALSE(log->Contains("Error walking path")) << log->Text();
}

TEST(FileSearchTest, RandomPicksOnlyJpgFiles) {
  testsupport::TempDir d;
  std::set<std::string> jpgs = {d.WriteFile("1.jpg", ""), d.WriteFile("x/2.JPG", ""), d.WriteFile("x/y/3.jpg", "")};
  d.WriteFile("4.png", "");
  d.WriteFile("5.jpg.tmp", "");
  tutil::ScopedFakeClock clock(tutil::FromUnixSeconds(1'800'000'000));
  std::set<std::string> seen;
  for (int i = 0; i < 40; i++) {
    clock->Advance(std::chrono::seconds(1));  // the generator is seeded from the current second
    auto r = capture::filePathRandom(d.path());
    ASSERT_TRUE(r && r->has_value());
    EXPECT_TRUE(jpgs.count(**r)) << **r;
    seen.insert(**r);
  }
  EXPECT_EQ(seen, jpgs);
}

TEST(FileSearchTest, PathExtTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.jpg", ".jpg"}, {"dir.d/file", ""}, {"x/b.JPG.txt", ".txt"}, {".jpg", ".jpg"}, {"noext", ""}, {"a.", "."},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(capture::PathExt(p), want) << p;
}

}  // namespace
