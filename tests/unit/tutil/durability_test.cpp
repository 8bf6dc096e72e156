// The power-cut order of the file helpers (atomic replacement, new folders, copies), checked on a
// trace of the real system calls (support/fs_trace.hpp), and the order rules themselves on small
// hand-made traces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fs_trace.hpp"
#include "support/temp_dir.hpp"
#include "tutil/files.hpp"

namespace {

using testsupport::FsEvent;

FsEvent E(std::string op, std::string path, std::string path2 = "", long tid = 1) {
  return FsEvent{1, tid, std::move(op), std::move(path), std::move(path2)};
}

TEST(PowerCutOrder, RulesOnSmallTraces) {
  struct Case {
    const char* name;
    std::vector<FsEvent> trace;
    size_t violations;
  };
  const std::vector<Case> cases = {
      {"atomic replacement in order",
       {E("write", "/d/.f.tmp"), E("fsync", "/d/.f.tmp"), E("rename", "/d/.f.tmp", "/d/f"), E("fsync", "/d")}, 0},
      {"renamed before its data is synced", {E("write", "/d/.f.tmp"), E("rename", "/d/.f.tmp", "/d/f"), E("fsync", "/d")}, 1},
      {"folder never synced", {E("write", "/d/.f.tmp"), E("fsync", "/d/.f.tmp"), E("rename", "/d/.f.tmp", "/d/f")}, 1},
      {"move between folders syncing one", {E("rename", "/a/f", "/b/f"), E("fsync", "/b")}, 1},
      {"move between folders syncing both", {E("rename", "/a/f", "/b/f"), E("fsync", "/b"), E("fsync", "/a")}, 0},
      {"nested folders, parent synced first",
       {E("mkdir", "/d/a"), E("fsync", "/d"), E("mkdir", "/d/a/b"), E("fsync", "/d/a")}, 0},
      {"nested folders, parent synced late",
       {E("mkdir", "/d/a"), E("mkdir", "/d/a/b"), E("fsync", "/d/a"), E("fsync", "/d")}, 1},
      {"permission change not synced before the next rename",
       {E("chmod", "/v/prog"), E("rename", "/c/.x.tmp", "/c/x"), E("fsync", "/c")}, 1},
      {"permission change synced", {E("chmod", "/v/prog"), E("fsync", "/v/prog"), E("rename", "/c/.x.tmp", "/c/x"), E("fsync", "/c")}, 0},
      {"permission change of a file removed later", {E("chmod", "/v/a.zip"), E("rename", "/c/.x.tmp", "/c/x"),
                                                       E("fsync", "/c"), E("unlink", "/v/a.zip")}, 0},
      {"fdatasync keeps the permission change pending",
       {E("chmod", "/v/prog"), E("fdatasync", "/v/prog"), E("link", "/v/prog", "/v/prog.bak"), E("fsync", "/v")}, 1},
      {"another thread's folders are its own",
       {E("create", "/a/x", "", 1), E("create", "/b/y", "", 2), E("fsync", "/a"), E("fsync", "/b")}, 0},
      {"removals are not checked", {E("unlink", "/a/x"), E("unlink", "/b/y")}, 0},
  };
  for (const Case& c : cases) {
    auto v = testsupport::PowerCutViolations(c.trace);
    EXPECT_EQ(v.size(), c.violations) << c.name << ": " << (v.empty() ? "" : v.front());
  }
}

// The scenario: what the file helpers do in a fresh folder tree.
TEST(DISABLED_FileHelpersTraced, Scenario) {
  const std::string root = std::getenv("ZS_SCENARIO_DIR");
  testsupport::BeginFsTrace();
  ASSERT_TRUE(tutil::MkdirAll(root + "/a/b/c"));
  ASSERT_TRUE(tutil::WriteFileAtomic(root + "/a/b/c/f.json", "{}", 0600));
  ASSERT_TRUE(tutil::WriteFileAtomic(root + "/a/top.json", "{}"));
  ASSERT_TRUE(tutil::CopyFileContents(root + "/a/top.json", root + "/a/b/copy.json"));
  testsupport::EndFsTrace();
}

// Replacing a file, making folders and copying keep the power-cut order: a new folder's parent is
// synced before anything goes into it, a replaced file's folder after the rename.
TEST(PowerCutOrder, FileHelpersKeepIt) {
  testsupport::TempDir dir;
  auto run = testsupport::RunTracedScenario("DISABLED_FileHelpersTraced.Scenario", {{"ZS_SCENARIO_DIR", dir.path()}});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto events = testsupport::EventsUnder(run.events, std::filesystem::canonical(dir.path()).string());
  int mkdirs = 0, renames = 0;
  for (const auto& e : events) {
    mkdirs += e.op == "mkdir";
    renames += e.op == "rename";
  }
  EXPECT_EQ(mkdirs, 3);
  EXPECT_EQ(renames, 2);
  for (const auto& v : testsupport::PowerCutViolations(events)) ADD_FAILURE() << v;
}

}  // namespace
