#include "tutil/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <thread>

#include "support/readdir_fault.hpp"
#include "support/temp_dir.hpp"

namespace tutil {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Paths, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},          {"a/../b", "b"},  {"a/b/../../..", ".."},
      {"../a/..", ".."},  {"/../x", "/x"},     {"/", "/"},       {"//a//b/", "/a/b"},
      {"./a/./b/.", "a/b"}, {"a/b/c/../d", "a/b/d"}, {"abc", "abc"}, {"/..", "/"},
      {"../../x", "../../x"}, {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
}

TEST(Paths, JoinAndSplit) {
  EXPECT_EQ(JoinPath("a", "b", "c.jpg"), "a/b/c.jpg");
  EXPECT_EQ(JoinPath("/data/", "/buf", "x"), "/data/buf/x");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a", "../../b"), "../b");
  EXPECT_EQ(JoinPath(std::string("x"), std::string_view("y")), "x/y");

  struct Case {
    const char* in;
    const char* dir;
    const char* base;
    const char* ext;
  } cases[] = {
      {"a/b/c.jpg", "a/b", "c.jpg", ".jpg"}, {"c.jpg", ".", "c.jpg", ".jpg"}, {"/c", "/", "c", ""},
      {"a/b/", "a/b", "b", ""},              {"", ".", ".", ""},               {"a.d/b", "a.d", "b", ""},
      {"x.tar.gz", ".", "x.tar.gz", ".gz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
    EXPECT_EQ(Extension(c.in), c.ext) << c.in;
  }
}

TEST(Files, MkdirAllReadWriteRemove) {
  testsupport::TempDir tmp;
  std::string deep = tmp.Sub("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0755).has_value());
  EXPECT_TRUE(IsDirectory(deep));
  EXPECT_TRUE(MkdirAll(deep, 0755).has_value()) << "existing directory is fine";

  std::string file = tmp.WriteFile("a/plain", "x");
  EXPECT_FALSE(MkdirAll(file + "/sub", 0755).has_value());
  auto asDir = MkdirAll(file, 0755);
  ASSERT_FALSE(asDir.has_value());
  EXPECT_EQ(asDir.error().What(), "mkdir " + file + ": not a directory");

  ASSERT_TRUE(WriteFile(deep + "/f", std::string("a\0b", 3), 0600).has_value());
  auto content = ReadFile(deep + "/f");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, std::string("a\0b", 3));

  auto missing = ReadFile(tmp.Sub("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "open " + tmp.Sub("nope") + ": no such file or directory");

  ASSERT_TRUE(RemoveAll(tmp.Sub("a")).has_value());
  EXPECT_FALSE(FileExists(tmp.Sub("a")));
  EXPECT_TRUE(RemoveAll(tmp.Sub("a")).has_value()) << "missing path is not an error";
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  testsupport::TempDir tmp;
  std::string path = tmp.Sub("zs.config");
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600).has_value());
  EXPECT_EQ(*ReadFile(path), "first");
  EXPECT_EQ(ModeOf(path), 0600u);

  // An existing file with other permissions gets the requested ones.
  chmod(path.c_str(), 0666);
  std::string big(1 << 20, 'z');
  ASSERT_TRUE(WriteFileAtomic(path, big, 0600).has_value());
  EXPECT_EQ(*ReadFile(path), big);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"zs.config"}) << "no temporary file left";
}

TEST(Files, AtomicWriteFailureLeavesOldFileAndNoTemporary) {
  testsupport::TempDir tmp;
  std::string path = tmp.Sub("frame.jpg");
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0644).has_value());
  // The target is a non-empty directory: the rename fails after the data was written.
  std::string dirTarget = tmp.Sub("busy.jpg");
  ASSERT_TRUE(MkdirAll(dirTarget + "/inner", 0755).has_value());
  auto st = WriteFileAtomic(dirTarget, "new", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().What().find("rename"), std::string::npos) << st.error().What();
  EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{"busy.jpg", "frame.jpg"}));
  EXPECT_EQ(*ReadFile(path), "old");

  auto noDir = WriteFileAtomic(tmp.Sub("missing/x.jpg"), "x", 0644);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_NE(noDir.error().What().find("no such file or directory"), std::string::npos);
}

TEST(Files, AtomicWriteTemporaryNameIsNotAFrameName) {
  // Watch the folder while writing: no entry other than the final name may end in ".jpg", and
  // the final file is always complete.
  testsupport::TempDir tmp;
  std::string path = tmp.Sub("frame_2026-12-19T03-15-51Z.jpg");
  const std::string content(64 * 1024, 'j');
  std::atomic<bool> done{false};
  std::atomic<bool> badName{false}, partial{false};
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      for (auto& e : std::filesystem::directory_iterator(tmp.path(), ec)) {
        std::string n = e.path().filename().string();
        if (n != BaseName(path) && n.ends_with(".jpg")) badName = true;
      }
      auto now = ReadFile(path);
      if (now && *now != content) partial = true;
    }
  });
  for (int i = 0; i < 100; i++) ASSERT_TRUE(WriteFileAtomic(path, content, 0644).has_value());
  done = true;
  watcher.join();
  EXPECT_FALSE(badName);
  EXPECT_FALSE(partial);
}

TEST(Files, NoSpaceLeftIsReported) {
  // /dev/full answers every write with ENOSPC.
  if (!FileExists("/dev/full")) GTEST_SKIP() << "/dev/full not available";
  auto st = WriteFile("/dev/full", "data", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().What().find("no space left on device"), std::string::npos) << st.error().What();
}

TEST(Files, CopyFileContents) {
  testsupport::TempDir tmp;
  std::string src = tmp.WriteFile("src", "short");
  std::string dst = tmp.WriteFile("dst", "a much longer previous content");
  ASSERT_TRUE(CopyFileContents(src, dst).has_value());
  EXPECT_EQ(*ReadFile(dst), "short");

  std::string fresh = tmp.Sub("fresh");
  ASSERT_TRUE(CopyFileContents(src, fresh).has_value());
  EXPECT_EQ(*ReadFile(fresh), "short");
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(ModeOf(fresh), 0666u & ~mask);

  auto noSrc = CopyFileContents(tmp.Sub("nothing"), dst);
  ASSERT_FALSE(noSrc.has_value());
  EXPECT_EQ(noSrc.error().What(), "open " + tmp.Sub("nothing") + ": no such file or directory");
  EXPECT_EQ(*ReadFile(dst), "short") << "destination untouched when the source cannot be opened";

  auto noDst = CopyFileContents(src, tmp.Sub("no/dir/x"));
  ASSERT_FALSE(noDst.has_value());
  EXPECT_NE(noDst.error().What().find("no such file or directory"), std::string::npos);

  auto dirSrc = CopyFileContents(tmp.path(), tmp.Sub("copy"));
  ASSERT_FALSE(dirSrc.has_value());
  EXPECT_NE(dirSrc.error().What().find("is a directory"), std::string::npos) << dirSrc.error().What();

  auto full = CopyFileContents(src, "/dev/full");
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().What().find("no space left on device"), std::string::npos);
}

TEST(Files, FileExistsAndFreeSpace) {
  testsupport::TempDir tmp;
  std::string f = tmp.WriteFile("x", "1");
  EXPECT_TRUE(FileExists(f));
  EXPECT_TRUE(FileExists(tmp.path()));
  EXPECT_TRUE(FileExists("/dev/null"));
  EXPECT_FALSE(FileExists(tmp.Sub("y")));
  EXPECT_FALSE(FileExists(f + "/below-a-file"));
  EXPECT_FALSE(FileExists(""));

  auto free = FreeDiskBytes(tmp.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(FreeDiskBytes(tmp.Sub("missing")).has_value());
}

TEST(Files, ReadDirNamesListsEntriesAndReportsOpenAndReadFailures) {
  testsupport::TempDir tmp;
  tmp.WriteFile("b", "");
  tmp.WriteFile("a", "");
  tmp.WriteFile("sub/c", "");
  bool openFailed = true;
  auto names = ReadDirNames(tmp.path(), &openFailed);
  ASSERT_TRUE(names) << names.error().What();
  EXPECT_FALSE(openFailed);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "sub"}));

  auto missing = ReadDirNames(tmp.Sub("missing"), &openFailed);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(openFailed);
  EXPECT_EQ(missing.error().What(), "open " + tmp.Sub("missing") + ": no such file or directory");

  // A read that fails part-way is an error, not the end of the directory; other paths are not
  // affected.
  testsupport::ScopedReadDirFault fault(tmp.path(), EIO);
  auto failed = ReadDirNames(tmp.path(), &openFailed);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(openFailed);
  EXPECT_EQ(failed.error().What(), "read " + tmp.path() + ": input/output error");
  auto other = ReadDirNames(tmp.Sub("sub"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace tutil
