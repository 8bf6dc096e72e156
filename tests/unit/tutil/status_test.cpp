// The station's state files: where they go, who may say that a worker runs, and what --status
// makes of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tutil/clock.hpp"
#include "tutil/files.hpp"
#include "tutil/status/station_status.hpp"
#include "tutil/status/status_command.hpp"
#include "tutil/status/status_files.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace std::chrono_literals;

std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) out.insert(e.path().string());
  return out;
}

// A data folder and a runtime folder of the test's own (never /run/zindorstation).
struct StatusFolders {
  TempDir dir;
  std::string data = dir.Sub("pd");
  std::string runtime = dir.Sub("run");
  ScopedEnv env{"RUNTIME_DIRECTORY", dir.Sub("run")};
  StatusFolders() {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(runtime);
  }
};

TEST(StatusFiles, TheLockHolderRunsAndItsLastSnapshotOutlivesIt) {
  StatusFolders f;
  EXPECT_FALSE(FindStatus(f.data).running);
  EXPECT_FALSE(FindStatus(f.data).snapshot);
  {
    StatusWriter w;
    ASSERT_TRUE(w.Open(f.data));
    EXPECT_EQ(DirName(w.SnapshotPath()), f.runtime) << "the runtime folder, not the data folder";
    FoundStatus found = FindStatus(f.data);
    EXPECT_TRUE(found.running) << "locked before the first snapshot";
    EXPECT_FALSE(found.snapshot);
    bool running = false;
    EXPECT_EQ(StatusCommandOutput(f.data, false, running),
              "Worker: running (no state written yet)\nData folder: " + StatusDataDirKey(f.data) + "\n");
    EXPECT_TRUE(running);
    ASSERT_TRUE(w.Write(R"({"pid":1})"));
    ASSERT_TRUE(w.Write(R"({"pid":2})"));
    found = FindStatus(f.data);
    EXPECT_TRUE(found.running);
    EXPECT_EQ(found.snapshot, std::optional<std::string>(R"({"pid":2})"));
    EXPECT_EQ(found.folder, f.runtime);
    // A second worker on the same data folder is refused the lock, whichever way it names it.
    StatusWriter second;
    auto st = second.Open(f.dir.Sub("pd/../pd"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find("another worker runs on " + StatusDataDirKey(f.data)), std::string::npos)
        << st.error().What();
    // Another data folder is another station.
    std::filesystem::create_directories(f.dir.Sub("pd2"));
    StatusWriter other;
    EXPECT_TRUE(other.Open(f.dir.Sub("pd2")));
    EXPECT_NE(other.SnapshotPath(), w.SnapshotPath());
  }
  FoundStatus after = FindStatus(f.data);
  EXPECT_FALSE(after.running) << "the lock ends with its holder";
  EXPECT_EQ(after.snapshot, std::optional<std::string>(R"({"pid":2})"));
  // Only the snapshot and the lock: the temporary is gone, and mode 0640 keeps the last error line
  // as private as the log.
  std::set<std::string> names;
  for (const auto& p : Tree(f.runtime)) names.insert(std::filesystem::path(p).extension().string());
  EXPECT_EQ(names, (std::set<std::string>{".json", ".lock"}));
  struct stat st {};
  ASSERT_EQ(::stat(StatusSnapshotPath(f.runtime, StatusDataDirKey(f.data)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(StatusFiles, TheFirstUsableFolderHoldsThemAndReadingFindsThemThere) {
  if (IsDirectory("/run/zindorstation")) GTEST_SKIP() << "/run/zindorstation exists on this machine";
  struct Case {
    const char* name;
    std::optional<std::string> runtimeDirectory;  // relative to the test folder
    bool inRuntime;
  } cases[] = {
      {"RUNTIME_DIRECTORY", "run", true},
      {"its first entry of several", "run:other", true},
      {"unset: the data folder", std::nullopt, false},
      {"a missing folder: the data folder", "missing", false},
      {"empty: the data folder", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.Sub("pd"));
    std::filesystem::create_directories(dir.Sub("run"));
    std::optional<std::string> value;
    if (c.runtimeDirectory) value = c.runtimeDirectory->empty() ? "" : dir.Sub(*c.runtimeDirectory);
    if (c.runtimeDirectory && c.runtimeDirectory->find(':') != std::string::npos)
      value = dir.Sub("run") + ":" + dir.Sub("other");
    ScopedEnv env("RUNTIME_DIRECTORY", value);
    StatusWriter w;
    ASSERT_TRUE(w.Open(dir.Sub("pd")));
    ASSERT_TRUE(w.Write("{}"));
    EXPECT_EQ(DirName(w.SnapshotPath()), c.inRuntime ? dir.Sub("run") : StatusDataDirKey(dir.Sub("pd")));
    FoundStatus found = FindStatus(dir.Sub("pd"));
    EXPECT_TRUE(found.running);
    EXPECT_EQ(found.snapshot, std::optional<std::string>("{}"));
  }
}

TEST(StatusFiles, ReadingCreatesNothing) {
  StatusFolders f;
  const auto before = Tree(f.dir.path());
  for (const std::string& pd : {f.data, f.dir.Sub("no-such-folder"), std::string("relative/missing")}) {
    FoundStatus found = FindStatus(pd);
    EXPECT_FALSE(found.running) << pd;
    bool running = true;
    std::string out = StatusCommandOutput(pd, false, running);
    EXPECT_FALSE(running);
    EXPECT_EQ(out, "Worker: not running\nData folder: " + StatusDataDirKey(pd) + "\n");
  }
  EXPECT_EQ(Tree(f.dir.path()), before);
}

StationStatus FullStatus() {
  StationStatus s;
  s.pid = 4242;
  s.state = "running";
  s.version = "1.0.820";
  s.packageName = "zrzsnx_1-0-820_linux_amd64_prod";
  s.dataDir = "/var/lib/zindorstation";
  s.startedAt = FromCivilUTC(2026, 12, 19, 3, 0, 0);
  s.writtenAt = FromCivilUTC(2026, 12, 19, 3, 14, 50);
  s.paired = true;
  s.deviceId = "ZD-1";
  s.service = "https://127.0.0.1:4443";
  s.connected = true;
  s.lastContactAt = FromCivilUTC(2026, 12, 19, 3, 14, 45);
  s.lastPingAt = FromCivilUTC(2026, 12, 19, 3, 14, 45);
  ChannelStatus ok{"1", "Callback", "feed-1", FromCivilUTC(2026, 12, 19, 3, 14, 0, 500000000), 12800, "uploaded", {}, ""};
  ChannelStatus failing{"2", "Webcam", "", {}, 0, "", FromCivilUTC(2026, 12, 19, 3, 10, 0), "no such device"};
  s.channels = {ok, failing};
  s.bufferFrames = 3;
  s.bufferBytes = 3 * 1024 * 1024;
  s.tunnel = "connected";
  s.tunnelSince = FromCivilUTC(2026, 12, 19, 3, 1, 0);
  s.tunnelClients = 2;
  s.updateVersion = "1.0.821";
  s.updateState = "downloading";
  s.updateBytes = 512 * 1024;
  s.updateTotal = 2048 * 1024;
  s.lastUpdateCheckAt = FromCivilUTC(2026, 12, 19, 3, 14, 0);
  s.lastErrorAt = FromCivilUTC(2026, 12, 19, 3, 10, 0);
  s.lastError = "Error getting frame, Attempt: 1, Ch: 2";
  return s;
}

TEST(StationStatus, JSONKeepsEveryValue) {
  const StationStatus s = FullStatus();
  auto back = StatusFromJSON(StatusToJSON(s).dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(StatusToJSON(*back), StatusToJSON(s));
  EXPECT_EQ(back->channels[0].lastFrameAt, s.channels[0].lastFrameAt) << "to the nanosecond";
  EXPECT_EQ(back->updateTotal, s.updateTotal);
  EXPECT_FALSE(StatusFromJSON("[1]"));
  EXPECT_FALSE(StatusFromJSON("{\"pid\":"));
  auto partial = StatusFromJSON(R"({"pid":"x","channels":[3,{"channel":"c"}],"connected":1})");
  ASSERT_TRUE(partial) << "mistyped members keep their defaults";
  EXPECT_EQ(partial->pid, 0);
  ASSERT_EQ(partial->channels.size(), 1u);
  EXPECT_EQ(partial->channels[0].channel, "c");
  EXPECT_FALSE(partial->connected);
}

TEST(StationStatus, TextNamesTheDeviceEachChannelsLastFrameAndWhetherItRuns) {
  const Time now = FromCivilUTC(2026, 12, 19, 3, 15, 0);
  const std::string text = StatusText(FullStatus(), true, now);
  for (const char* line : {
           "Worker: running, pid 4242, started 2026-12-19T03:00:00Z (15m0s ago)\n",
           "Device: ZD-1 (paired)\n",
           "Last ping: 2026-12-19T03:14:45Z (15s ago)\n",
           "Channel 1: last frame 2026-12-19T03:14:00Z (59s ago), 12.5000KiB, uploaded; source Callback; feed feed-1\n",
           "Channel 2: no frame yet; capture failing since 2026-12-19T03:10:00Z (5m0s ago): no such device; "
           "source Webcam; feed none\n",
           "Buffer: 3 frames, 3.0000MiB\n",
           "Tunnel: connected since 2026-12-19T03:01:00Z (14m0s ago), 2 clients\n",
           "Update: 1.0.821 downloading, 512.0000KiB of 2.0000MiB (25%); last check 2026-12-19T03:14:00Z (1m0s ago)\n",
           "Last error: 2026-12-19T03:10:00Z (5m0s ago) Error getting frame, Attempt: 1, Ch: 2\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }

  StationStatus stopped = FullStatus();
  stopped.state = "stopped";
  stopped.exitCode = 0;
  EXPECT_EQ(StatusText(stopped, false, now).rfind("Worker: not running (last known: pid 4242, stopped, exit status 0)\n", 0), 0u);
  StationStatus unpaired = FullStatus();
  unpaired.paired = false;
  unpaired.pairURL = "https://127.0.0.1:4443/pair?k=AB12";
  unpaired.connected = false;
  unpaired.pingError = "SC: 0, Err: connection refused";
  const std::string u = StatusText(unpaired, true, now);
  EXPECT_NE(u.find("Device: not paired, pair it here: https://127.0.0.1:4443/pair?k=AB12\n"), std::string::npos) << u;
  EXPECT_NE(u.find("Service: https://127.0.0.1:4443, unreachable, last exchange 2026-12-19T03:14:45Z (15s ago)\n"),
            std::string::npos) << u;
  EXPECT_NE(u.find("; last attempt failed: SC: 0, Err: connection refused\n"), std::string::npos) << u;
}

TEST(StatusCommand, JSONCarriesRunningBesideTheSnapshot) {
  StatusFolders f;
  StatusWriter w;
  ASSERT_TRUE(w.Open(f.data));
  ASSERT_TRUE(w.Write(StatusToJSON(FullStatus()).dump()));
  bool running = false;
  auto j = nlohmann::json::parse(StatusCommandOutput(f.data, true, running));
  EXPECT_TRUE(running);
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["deviceId"], "ZD-1");
  EXPECT_EQ(j["channels"][0]["lastFrameBytes"], 12800);
  std::string text = StatusCommandOutput(f.data, false, running);
  EXPECT_EQ(text.rfind("Worker: running, pid 4242", 0), 0u) << text;
}

}  // namespace
}  // namespace tutil
