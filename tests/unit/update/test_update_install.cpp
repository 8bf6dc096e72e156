#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "settings/worker_settings.hpp"
#include "support/emulation.hpp"
#include "support/fs_trace.hpp"
#include "support/http_test_server.hpp"
#include "support/identity.hpp"
#include "support/readdir_fault.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "test_update_support.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "update/update.hpp"
#include "update/version_config.hpp"

namespace {

using namespace updatetest;

const std::vector<Entry> kPrograms = {{"zindorstationworker", "#!/bin/sh\necho new worker\n", 0644},
                                      {"zindorstation", "#!/bin/sh\necho new runner\n", 0644}};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    oldCwd = ::getcwd(buf, sizeof buf);
    std::filesystem::create_directories(root.Sub("v/1_0_820"));
    ASSERT_EQ(::chdir(root.Sub("v/1_0_820").c_str()), 0);
    SetIdentity("linux", "prod");
    Renew(server.URL());
    root.WriteFile("pd/config/zs.version.config", R"({"version":"1.0.820"})");
  }
  void TearDown() override {
    (void)::chdir(oldCwd.c_str());
  }
  void SetIdentity(const char* platform, const char* buildType) {
    identity.emplace(testsupport::IdentityChanges{
        .version = "1.0.820", .buildType = buildType, .platform = platform, .arch = "armv6"});
  }
  // Offers a version with an archive through the firmware endpoints.
  void Offer(const std::string& firmwareJson, const std::string& archiveBytes) {
    server.Set("/api/v2/device/firmware", {200, firmwareJson});
    server.Set("/api/v2/device/firmware-payload", {200, archiveBytes});
  }
  std::string SignedArchive(std::vector<Entry> entries, const ArchiveFaults& faults = {}, bool sign = true) {
    const std::string p = root.Sub("built.zip");
    WriteArchive(p, std::move(entries), sign ? &key : nullptr, faults);
    return ReadFile(p);
  }
  int PayloadRequests() const {
    int n = 0;
    for (const auto& r : server.Requests())
      if (r.rfind("/api/v2/device/firmware-payload", 0) == 0) n++;
    return n;
  }
  void CheckAndInstall(bool force) {
    update::CheckUpdate(*state, "", force);
    update::InstallUpdate(*state, force);
  }
  std::string Directive() const { return ReadFile(root.Sub("pd/config/zs.version.config")); }
  // The settings of a worker on pd/ that checks for updates at apiBase (--nu with nu).
  settings::WorkerSettings Settings(const std::string& apiBase, bool nu = false) const {
    settings::WorkerSettings s;
    s.SetDataDir(root.Sub("pd"));
    s.apiBaseURL = apiBase;
    s.options.NU = nu;
    return s;
  }
  // A fresh update state for the service at apiBase, checking archives with the test key.
  void Renew(const std::string& apiBase, bool nu = false) {
    state = std::make_unique<update::UpdateFields>(Settings(apiBase, nu));
    state->publicKey = key.PublicHex();
  }
  std::string NowText() const { return tutil::FormatRFC3339Nano(tutil::Now()); }

  testsupport::LoopbackEndpoints endpoints;
  testsupport::TempDir root;
  HttpServer server;
  SigningKey key;
  tutil::ScopedFakeClock clock{tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51)};
  tutil::ScopedLogCapture log;
  std::unique_ptr<update::UpdateFields> state;
  std::string oldCwd;
  std::optional<testsupport::ScopedIdentity> identity;
};

TEST_F(UpdateTest, CheckFillsOfferFromServiceAnswer) {
  server.Set("/api/v2/device/firmware", {200, R"({"Version":"1.0.821-rc.1+b7","ForceVersion":true})"});
  update::CheckUpdate(*state, "ZD1", false);
  const std::string query = "?appName=zindorstation&platform=linux&appArch=armv6&appBuildType=prod";
  ASSERT_EQ(server.Requests(), std::vector<std::string>{"/api/v2/device/firmware" + query + "&zdid=ZD1"});
  EXPECT_TRUE(state->hasUpdate);
  EXPECT_TRUE(state->forceVersion);
  EXPECT_EQ(state->updateVersion, "1.0.821-rc.1+b7");
  EXPECT_EQ(state->updatePayloadURI, server.URL() + "/api/v2/device/firmware-payload" + query + "&zdid=ZD1");
  EXPECT_EQ(state->LastCheckAt(), tutil::MonoNow());
}

TEST_F(UpdateTest, CheckIgnoresAnswersWithoutUsableVersion) {
  struct Case {
    int status;
    std::string body;
    const char* logFragment;  // empty: silent
  };
  const Case cases[] = {
      {200, R"({"Version":"1.1"})", ""},
      {200, R"({})", ""},
      {200, R"({"Version":"v1.0.821"})", ""},
      {200, R"({"Version":821})", ""},
      {200, "not json", ""},
      {500, "oops", "Update check error, 500"},
      {404, "", "Update check error, 404"},
      {200, R"({"Version":"9.9.9","x":)" + std::string(64, '[') + std::string(64, ']') + "}", ""},
  };
  for (const auto& c : cases) {
    log->Clear();
    update::UpdateFields f{Settings(server.URL())};
    server.Set("/api/v2/device/firmware", {c.status, c.body});
    update::CheckUpdate(f, "", false);
    EXPECT_FALSE(f.hasUpdate) << c.body;
    EXPECT_TRUE(f.updateVersion.empty()) << c.body;
    if (std::string(c.logFragment).empty()) {
      EXPECT_TRUE(log->Lines().empty()) << c.body << ": " << log->Text();
    } else {
      EXPECT_TRUE(log->Contains(c.logFragment)) << log->Text();
    }
  }
}

TEST_F(UpdateTest, CheckTransportErrorIsLogged) {
  Renew("http://127.0.0.1:1");  // nothing listens on port 1
  update::CheckUpdate(*state, "", true);
  EXPECT_TRUE(log->Contains("Update check error, Get \"http://127.0.0.1:1/api/v2/device/firmware?")) << log->Text();
  EXPECT_FALSE(state->hasUpdate);
}

// The check keeps its curl handle from one check to the next: nothing of a check (its address,
// its failure, its answer) may show in the one after it.
TEST_F(UpdateTest, ChecksInARowKeepNothingOfTheCheckBefore) {
  struct Step {
    std::string base;  // empty: the test service
    int status;
    std::string body;
    std::string wantVersion;  // empty: no offer
    const char* wantLog;      // empty: silent
  };
  const std::vector<Step> steps = {
      {"http://127.0.0.1:1", 0, "", "", "Update check error, Get \"http://127.0.0.1:1/api/v2/device/firmware?"},
      {"", 200, R"({"Version":"1.0.821"})", "1.0.821", ""},
      {"", 500, "oops", "", "Update check error, 500"},
      {"", 200, R"({"Version":"1.0.822"})", "1.0.822", ""},
  };
  for (int round = 0; round < 2; round++) {
    for (const Step& s : steps) {
      log->Clear();
      server.Set("/api/v2/device/firmware", {s.status, s.body});
      update::UpdateFields f{Settings(s.base.empty() ? server.URL() : s.base)};
      update::CheckUpdate(f, "", true);
      EXPECT_EQ(f.hasUpdate, !s.wantVersion.empty()) << s.body;
      EXPECT_EQ(f.updateVersion, s.wantVersion) << s.body;
      if (std::string(s.wantLog).empty()) {
        EXPECT_TRUE(log->Lines().empty()) << s.body << ": " << log->Text();
      } else {
        EXPECT_TRUE(log->Contains(s.wantLog)) << log->Text();
        EXPECT_EQ(log->Lines().size(), 1u) << log->Text();
      }
    }
  }
}

// The log goes to the service: a password in a URL (its user information) is masked in every
// error text and log line of the check and the download, whatever ended the transfer.
TEST_F(UpdateTest, PasswordsInTheServiceURLNeverReachTheLog) {
  auto withPassword = [](std::string url) { return url.insert(url.find("://") + 3, "u:secret@"); };
  const std::string closed = withPassword("http://127.0.0.1:1");  // nothing listens on port 1
  const std::string closedMasked = "http://u:xxxxx@127.0.0.1:1";

  Renew(closed);
  update::CheckUpdate(*state, "", true);
  EXPECT_TRUE(log->Contains("Update check error, Get \"" + closedMasked + "/api/v2/device/firmware?")) << log->Text();

  auto failed = update::DownloadFile(root.Sub("dl/a.zrx"), closed + "/x");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->What().rfind("Get \"" + closedMasked + "/x\": ", 0), 0u) << failed.err->What();

  auto stop = tutil::NewStopSignal();
  stop->Fire();
  auto stopped = update::DownloadFile(root.Sub("dl/b.zrx"), withPassword(server.URL()) + "/x", stop.get());
  ASSERT_TRUE(stopped.err);
  EXPECT_EQ(stopped.err->What(), "Get \"http://u:xxxxx@" + server.URL().substr(7) + "/x\": stopped on request");
  EXPECT_TRUE(stopped.err->Is(update::UpdateErrc::stopped));
  EXPECT_FALSE(failed.err->Is(update::UpdateErrc::stopped));

  TrickleServer huge(R"({"Version":"1.0.821"})", uint64_t{1} << 50);  // the archive does not fit
  Renew(withPassword(huge.URL()));
  CheckAndInstall(false);
  EXPECT_TRUE(log->Contains("Error get update, Uri: http://u:xxxxx@" + huge.URL().substr(7) + "/api/v2/device/firmware-payload?"))
      << log->Text();

  Renew(withPassword(server.URL()));
  state->stopRequest->Fire();
  update::CheckUpdate(*state, "", true);
  EXPECT_TRUE(log->Contains("Update check error, Get \"http://u:xxxxx@" + server.URL().substr(7) +
                            "/api/v2/device/firmware?"))
      << log->Text();
  EXPECT_TRUE(log->Contains("\": stopped on request")) << log->Text();
  EXPECT_FALSE(log->Contains("secret")) << log->Text();
}

TEST_F(UpdateTest, DevBuildWithNuSkipsOnlyUnforcedChecks) {
  SetIdentity("linux", "dev");
  Renew(server.URL(), true);
  server.Set("/api/v2/device/firmware", {200, R"({"Version":"1.0.821"})"});
  update::CheckUpdate(*state, "", false);
  EXPECT_TRUE(log->Contains("Skipping update check.."));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(state->LastCheckAt(), tutil::MonoNow());
  update::CheckUpdate(*state, "", true);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(state->hasUpdate);
}

TEST_F(UpdateTest, OfferRulesForSameAndOlderVersions) {
  struct Case {
    const char* offer;
    bool force;
    const char* logLine;
    bool installs;
  };
  const Case cases[] = {
      {R"({"Version":"1.0.820"})", true, "Update, none,  1.0.820", false},
      {R"({"Version":"1.0.820"})", false, "", false},
      {R"({"Version":"1.0.819"})", false, "Update, old, 1.0.820 -> 1.0.819", false},
      {R"({"Version":"1.0.820-rc.1"})", false, "Update, old, 1.0.820 -> 1.0.820-rc.1", false},
      {R"({"Version":"1.0.819","ForceVersion":true})", false, "Update, downgrade, 1.0.820 -> 1.0.819", true},
  };
  const std::string archive = SignedArchive(kPrograms);
  for (const auto& c : cases) {
    log->Clear();
    update::UpdateFields f{Settings(server.URL())};
    f.publicKey = key.PublicHex();
    Offer(c.offer, archive);
    int before = PayloadRequests();
    update::CheckUpdate(f, "", c.force);
    update::InstallUpdate(f, c.force);
    if (std::string(c.logLine).empty()) {
      EXPECT_FALSE(log->Contains("Update, ")) << c.offer << ": " << log->Text();
    } else {
      EXPECT_TRUE(log->Contains(c.logLine)) << c.offer << ": " << log->Text();
    }
    EXPECT_EQ(f.installedUpdate.load(), c.installs) << c.offer;
    EXPECT_EQ(PayloadRequests() - before, c.installs ? 1 : 0) << c.offer;
    // The offer is cleared and the check time refreshed whatever happened.
    EXPECT_FALSE(f.hasUpdate);
    EXPECT_TRUE(f.updateVersion.empty());
    EXPECT_TRUE(f.updatePayloadURI.empty());
    EXPECT_EQ(f.StoredLastCheckAt(), tutil::Now());
    EXPECT_NE(Directive().find("\"lastUpdateCheckAt\":\"" + NowText() + "\""), std::string::npos) << Directive();
  }
  EXPECT_EQ(ReadFile(root.Sub("v/1_0_819/zindorstationworker")), kPrograms[0].data);
}

TEST_F(UpdateTest, LinuxInstallStagesNewVersionBesideTheRunningOne) {
  Offer(R"({"Version":"1.0.821"})", SignedArchive(kPrograms));
  CheckAndInstall(false);
  EXPECT_TRUE(state->installedUpdate);
  const std::string dir = root.Sub("v/1_0_821");
  EXPECT_EQ(ReadFile(dir + "/zindorstationworker"), kPrograms[0].data);
  EXPECT_EQ(ReadFile(dir + "/zindorstation"), kPrograms[1].data);
  EXPECT_EQ(::access((dir + "/zindorstationworker").c_str(), X_OK), 0);
  EXPECT_EQ(::access((dir + "/zindorstation").c_str(), X_OK), 0);
  EXPECT_EQ(ReadFile(dir + "/update.config"), "{\n\"version\": \"1.0.821\"\n}\n");
  EXPECT_FALSE(Exists(dir + "/update.zrx"));
  EXPECT_EQ(Directive(), R"({"version":"1.0.821","lastUpdateCheckAt":")" + NowText() + R"("})");
  for (const char* line : {"Update, new, 1.0.820 -> 1.0.821", "Update, got, Size: ", "Update, installed."})
    EXPECT_TRUE(log->Contains(line)) << line << "\n" << log->Text();
}

// The scenario: a whole install on "linux", with a program in a sub-folder of the archive.
TEST_F(UpdateTest, DISABLED_InstallScenario) {
  std::vector<Entry> entries = kPrograms;
  entries.push_back({"lib/helper", "#!/bin/sh\necho helper\n", 0644});
  Offer(R"({"Version":"1.0.821"})", SignedArchive(entries));
  testsupport::BeginFsTrace();
  CheckAndInstall(false);
  testsupport::EndFsTrace();
  EXPECT_TRUE(state->installedUpdate);
}

// An install reaches the disk in power-cut order: the unpacked programs, their folders and their
// execute permission (set by chmod, another program) are synced before the version directive names
// the new version.
TEST(InstallOrder, ProgramsAreDurableBeforeTheDirectiveNamesThem) {
  if (testsupport::SpawnIsEmulatedFork())
    GTEST_SKIP() << "under qemu-user chmod is the build machine's own program: the ARM trace library cannot be "
                    "preloaded into it, so its permission changes are not in the trace";
  auto run = testsupport::RunTracedScenario("UpdateTest.DISABLED_InstallScenario");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  int chmods = 0, directive = 0, unpacked = 0;
  for (const auto& e : run.events) {
    chmods += e.op == "chmod" && e.path.find("/v/1_0_821/") != std::string::npos;
    directive += e.op == "rename" && e.path2.ends_with("/pd/config/zs.version.config");
    unpacked += e.op == "rename" && e.path.ends_with(".zspart");
  }
  EXPECT_GE(chmods, 4);  // both programs, the helper and the marker
  EXPECT_EQ(unpacked, 5);  // with the manifest and its signature
  EXPECT_EQ(directive, 2);  // the new version, then the check time
  for (const auto& v : testsupport::PowerCutViolations(run.events)) ADD_FAILURE() << v;
}

TEST_F(UpdateTest, UpdateFolderFailingWhileReadFailsTheExecutableWalk) {
  // The unpacked folder's listing breaks off (EIO): the walk must not end as if it had seen every
  // program, which would leave programs behind that cannot be started.
  Offer(R"({"Version":"1.0.821"})", SignedArchive(kPrograms));
  testsupport::ScopedReadDirFault fault("../1_0_821", EIO);
  ::testing::internal::CaptureStdout();
  CheckAndInstall(false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Unable to walk update dir, read ../1_0_821: input/output error\n") << log->Text();
  for (const char* p : {"zindorstationworker", "zindorstation"}) {
    const std::string path = root.Sub("v/1_0_821/") + p;
    EXPECT_TRUE(!Exists(path) || ::access(path.c_str(), X_OK) == 0) << path << " left without execute permission";
  }
}

TEST_F(UpdateTest, CameraPlatformUnpacksIntoUpdateFolderWithoutTouchingDirective) {
  SetIdentity("hikvision", "prod");
  Offer(R"({"Version":"1.0.821"})", SignedArchive(kPrograms));
  CheckAndInstall(false);
  EXPECT_TRUE(state->installedUpdate);
  EXPECT_EQ(ReadFile(root.Sub("v/1_0_820/update/zindorstationworker")), kPrograms[0].data);
  EXPECT_EQ(::access(root.Sub("v/1_0_820/update/zindorstationworker").c_str(), X_OK), 0);
  EXPECT_FALSE(Exists(root.Sub("v/1_0_821")));
  EXPECT_NE(Directive().find(R"("version":"1.0.820")"), std::string::npos) << Directive();
}

TEST_F(UpdateTest, UnverifiableArchivesAreRefusedAndNothingIsInstalled) {
  struct Case {
    const char* what;
    ArchiveFaults faults;
    bool sign;
  };
  const Case cases[] = {
      {"tampered", {.tamperFirst = true}, true},
      {"unsigned", {}, false},
      {"no manifest", {.noManifest = true}, true},
      {"unlisted file", {.unlistedExtra = "zindorstationworker.d/hook"}, true},
  };
  for (const auto& c : cases) {
    log->Clear();
    update::UpdateFields f{Settings(server.URL())};
    f.publicKey = key.PublicHex();
    Offer(R"({"Version":"1.0.821"})", SignedArchive(kPrograms, c.faults, c.sign));
    update::CheckUpdate(f, "", false);
    update::InstallUpdate(f, false);
    EXPECT_FALSE(f.installedUpdate) << c.what;
    EXPECT_TRUE(log->Contains("Update refused, signature check failed,")) << c.what << "\n" << log->Text();
    EXPECT_FALSE(log->Contains("Update, installed.")) << c.what;
    EXPECT_FALSE(Exists(root.Sub("v/1_0_821"))) << c.what;
    EXPECT_NE(Directive().find(R"("version":"1.0.820")"), std::string::npos) << c.what << Directive();
  }
}

TEST_F(UpdateTest, WithoutKeyArchivesInstallUncheckedAndStartUpSaysSo) {
  state->publicKey.clear();
  update::LogUpdateVerificationMode(state->publicKey);
  EXPECT_EQ(log->Lines().size(), 1u);
  Offer(R"({"Version":"1.0.821"})", SignedArchive(kPrograms, {}, false));
  CheckAndInstall(false);
  EXPECT_TRUE(state->installedUpdate);
  EXPECT_FALSE(log->Contains("Update refused"));

  log->Clear();
  state->publicKey = key.PublicHex();
  update::LogUpdateVerificationMode(state->publicKey);
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(UpdateTest, FailedDownloadAndUnpackLeaveNoArchiveAndNoNewVersion) {
  // The payload is not offered: 404.
  server.Set("/api/v2/device/firmware", {200, R"({"Version":"1.0.821"})"});
  CheckAndInstall(false);
  EXPECT_TRUE(log->Contains("Error get update, Uri: " + server.URL() + "/api/v2/device/firmware-payload?")) << log->Text();
  EXPECT_TRUE(log->Contains(", Err: SC: 404"));
  EXPECT_FALSE(state->installedUpdate);

  // A signed archive with an entry that leaves the update folder.
  log->Clear();
  auto entries = kPrograms;
  entries.push_back({"../../escaped.txt", "x", 0644});  // would land in the temp root
  Offer(R"({"Version":"1.0.821"})", SignedArchive(entries));
  CheckAndInstall(false);
  EXPECT_TRUE(log->Contains("Error unloading update, ")) << log->Text();
  EXPECT_TRUE(log->Contains(": illegal file path"));
  EXPECT_FALSE(state->installedUpdate);
  EXPECT_FALSE(Exists(root.Sub("v/1_0_821/update.zrx")));
  EXPECT_FALSE(Exists(root.Sub("escaped.txt")));
  EXPECT_NE(Directive().find(R"("version":"1.0.820")"), std::string::npos);
}

TEST_F(UpdateTest, FullDiskDuringDownloadLeavesNoArchive) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "/dev/full not available";
  std::filesystem::create_directories(root.Sub("v/1_0_821"));
  std::filesystem::create_symlink("/dev/full", root.Sub("v/1_0_821/update.zrx"));
  Offer(R"({"Version":"1.0.821"})", SignedArchive(kPrograms));
  CheckAndInstall(false);
  EXPECT_TRUE(log->Contains("no space left on device")) << log->Text();
  EXPECT_FALSE(Exists(root.Sub("v/1_0_821/update.zrx")));
  EXPECT_FALSE(state->installedUpdate);
}

TEST_F(UpdateTest, AnUpdateLargerThanTheFreeSpaceIsNotDownloaded) {
  TrickleServer huge(R"({"Version":"1.0.821"})", uint64_t{1} << 50);  // announces 1 PiB
  Renew(huge.URL());
  CheckAndInstall(false);
  EXPECT_TRUE(log->Contains("Error get update, Uri: ")) << log->Text();
  EXPECT_TRUE(log->Contains("update of 1125899906842624 bytes does not fit, ")) << log->Text();
  EXPECT_FALSE(Exists(root.Sub("v/1_0_821/update.zrx")));
  EXPECT_FALSE(state->installedUpdate);
}

TEST_F(UpdateTest, ACutOffDownloadRemovesItsPartialArchive) {
  std::optional<TrickleServer> trickle;
  trickle.emplace(R"({"Version":"1.0.821"})", 2u << 20);
  Renew(trickle->URL());
  std::thread t([&] { CheckAndInstall(false); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (trickle->Trickled() < 10 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Exists(root.Sub("v/1_0_821/update.zrx")));
  trickle.reset();  // the connection is cut mid-body
  t.join();
  EXPECT_TRUE(log->Contains("Error get update, Uri: ")) << log->Text();
  EXPECT_FALSE(Exists(root.Sub("v/1_0_821/update.zrx")));
  EXPECT_FALSE(Exists(root.Sub("v/1_0_821")));
}

TEST_F(UpdateTest, AFailedChmodIsAFailedInstall) {
  // A data partition where chmod fails: a chmod that fails as it would there.
  root.WriteFile("bin/chmod", "#!/bin/sh\necho \"chmod: changing permissions of '$2': Operation not permitted\" >&2\nexit 1\n");
  ASSERT_EQ(::chmod(root.Sub("bin/chmod").c_str(), 0755), 0);
  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  ::setenv("PATH", (root.Sub("bin") + ":" + savedPath).c_str(), 1);
  Offer(R"({"Version":"1.0.821"})", SignedArchive(kPrograms));
  CheckAndInstall(false);
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_FALSE(state->installedUpdate);
  EXPECT_FALSE(log->Contains("Update, installed.")) << log->Text();
  EXPECT_EQ(log->Count("Update, not installed, unable to make the update executable, ../1_0_821"), 1) << log->Text();
  EXPECT_NE(Directive().find(R"("version":"1.0.820")"), std::string::npos) << Directive();
  EXPECT_FALSE(Exists(root.Sub("v/1_0_821")));
}

// Runs fn on a thread of its own; true when it returned within the real-time limit.
template <typename Fn>
bool returnsWithin(std::chrono::milliseconds limit, Fn fn, std::thread& t) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  t = std::thread([fn, done] {
    fn();
    *done = true;
  });
  auto end = std::chrono::steady_clock::now() + limit;
  while (!*done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return *done;
}

TEST_F(UpdateTest, ATrickleDownloadEndsAtABoundDerivedFromItsSize) {
  constexpr size_t kSize = 2u << 20;  // 2 MiB announced, a byte every 20 ms
  const tutil::Duration bound = update::kDownloadGrace + std::chrono::seconds(kSize / update::kDownloadMinRate);
  std::optional<TrickleServer> trickle;
  trickle.emplace("{}", kSize);
  update::DownloadResult r;
  std::atomic<bool> finished{false};  // set after r, so r may be read once it is seen
  std::thread t;
  bool returned = returnsWithin(
      std::chrono::seconds(4),
      [&] {
        r = update::DownloadFile(root.Sub("dl/slow.zrx"), trickle->URL() + "/slow");
        finished = true;
      },
      t);
  EXPECT_FALSE(returned);  // within its bound (virtual time stands still) it goes on
  EXPECT_GT(trickle->Trickled(), 0u);
  clock->Advance(bound - std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a progress call or more
  EXPECT_FALSE(finished.load());
  clock->Advance(std::chrono::seconds(6));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!finished && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool endedAtBound = finished.load() && r.err.has_value();
  if (!endedAtBound) trickle.reset();  // a download without a bound ends only with the server
  t.join();
  EXPECT_TRUE(endedAtBound);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->What().find("too slow: "), std::string::npos) << r.err->What();
  EXPECT_TRUE(r.err->Is(update::UpdateErrc::too_slow)) << r.err->code.message();
  EXPECT_NE(r.err->What().find(" of 2097152 bytes after "), std::string::npos) << r.err->What();
}

TEST_F(UpdateTest, ASlowDownloadLogsItsProgressEveryTenthAndEvery30Seconds) {
  constexpr uint64_t kSize = 1000 * 1024;
  ReleasingServer slow(kSize);
  update::DownloadProgress progress;
  update::DownloadResult r;
  std::thread t([&] { r = update::DownloadFile(root.Sub("dl/slow.zrx"), slow.URL() + "/slow", nullptr, &progress); });
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : log->Lines())
      if (l.rfind("Update, downloading, ", 0) == 0) out.push_back(l);
    return out;
  };
  // Lets the server send `bytes` in all and waits until the download has seen them (its line, if
  // any, is out by then).
  auto reach = [&](uint64_t bytes) {
    ASSERT_TRUE(slow.Release(bytes));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (progress.bytes.load() < static_cast<int64_t>(bytes) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(progress.bytes.load(), static_cast<int64_t>(bytes));
  };
  auto awaitLines = [&](size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lines().size() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return lines();
  };

  // The server sends 16 KiB at a time: a release that ends on a tenth crosses it with its last byte.
  reach(kSize / 20);  // 5 %, no time passed: no line
  EXPECT_TRUE(lines().empty()) << log->Text();
  EXPECT_TRUE(progress.active.load());
  EXPECT_EQ(progress.total.load(), static_cast<int64_t>(kSize));
  clock->Advance(std::chrono::seconds(31));  // 30 s without a line: the next progress call logs
  ASSERT_EQ(awaitLines(1).size(), 1u);
  EXPECT_EQ(lines()[0], "Update, downloading, 50.0000KiB of 1000.0000KiB (5%), 1.6123KiB/s, about 9m49s left");
  reach(kSize / 10);  // the first tenth
  ASSERT_EQ(awaitLines(2).size(), 2u);
  EXPECT_EQ(lines()[1], "Update, downloading, 100.0000KiB of 1000.0000KiB (10%), 3.2256KiB/s, about 4m39s left");
  reach(kSize * 15 / 100);  // within that tenth, 0 s after its line
  clock->Advance(std::chrono::seconds(29));
  reach(kSize * 19 / 100);
  EXPECT_EQ(lines().size(), 2u) << "within the tenth, 29 s after the last line";
  clock->Advance(std::chrono::seconds(2));
  ASSERT_EQ(awaitLines(3).size(), 3u);
  EXPECT_NE(lines()[2].find(" (19%), "), std::string::npos) << lines()[2];
  reach(kSize / 5);  // the next tenth, at once after a line
  ASSERT_EQ(awaitLines(4).size(), 4u);
  EXPECT_NE(lines()[3].find(" (20%), "), std::string::npos) << lines()[3];
  ASSERT_TRUE(slow.Release(kSize));
  t.join();
  EXPECT_FALSE(r.err) << r.err->What();
  // The rest at full speed: at most one line per tenth, none at the end (the install's own line).
  std::set<std::string> tenths;
  for (size_t i = 4; i < lines().size(); i++) {
    auto open = lines()[i].find(" ("), pct = lines()[i].find("%)");
    ASSERT_NE(pct, std::string::npos) << lines()[i];
    std::string percent = lines()[i].substr(open + 2, pct - open - 2);
    EXPECT_TRUE(tenths.insert(percent.substr(0, percent.size() - 1)).second) << lines()[i];
    EXPECT_GE(std::stoi(percent), 30) << lines()[i];
    EXPECT_LT(std::stoi(percent), 100) << lines()[i];
  }
  EXPECT_FALSE(progress.active.load());
}

TEST_F(UpdateTest, AStopRequestEndsTheDownloadAtOnce) {
  std::optional<TrickleServer> trickle;
  trickle.emplace(R"({"Version":"1.0.821"})", 2u << 20);
  Renew(trickle->URL());
  std::thread t;
  bool returned = returnsWithin(std::chrono::seconds(1), [&] { CheckAndInstall(false); }, t);
  EXPECT_FALSE(returned);
  EXPECT_GT(trickle->Trickled(), 0u);
  state->stopRequest->Fire();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!log->Contains("Error get update") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool stopped = log->Contains("Error get update");
  EXPECT_TRUE(stopped) << log->Text();
  if (!stopped) trickle.reset();  // a download that ignores the request ends only with the server
  t.join();
  EXPECT_TRUE(log->Contains("stopped on request")) << log->Text();
  EXPECT_FALSE(state->installedUpdate);
}

TEST_F(UpdateTest, DownloadFileStreamsBodyAndReportsSize) {
  std::string big(3 << 20, 'z');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  server.Set("/big", {200, big});
  auto r = update::DownloadFile(root.Sub("dl/nested/file.bin"), server.URL() + "/big");
  ASSERT_FALSE(r.err) << r.err->What();
  ASSERT_TRUE(r.info);
  EXPECT_EQ(r.info->size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(ReadFile(root.Sub("dl/nested/file.bin")), big);

  server.Set("/empty", {200, ""});
  r = update::DownloadFile(root.Sub("dl/empty.bin"), server.URL() + "/empty");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.info->size, 0);
  EXPECT_TRUE(Exists(root.Sub("dl/empty.bin")));

  server.Set("/gone", {410, "gone"});
  r = update::DownloadFile(root.Sub("dl/gone.bin"), server.URL() + "/gone");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->What(), "SC: 410");
  EXPECT_TRUE(r.err->Is(update::UpdateErrc::bad_status));
  EXPECT_FALSE(Exists(root.Sub("dl/gone.bin")));
}

// A download from this machine never goes through a proxy that the environment names.
TEST_F(UpdateTest, DownloadFromThisMachineGoesDirect) {
  testsupport::HttpTestServer proxyServer;
  testsupport::ScopedEnv httpProxy("http_proxy", proxyServer.BaseURL());
  testsupport::ScopedEnv allProxy("ALL_PROXY", proxyServer.BaseURL());
  testsupport::ScopedEnv noProxy("no_proxy", std::nullopt);
  testsupport::ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  server.Set("/direct", {200, "archive"});
  auto r = update::DownloadFile(root.Sub("dl/direct.bin"), server.URL() + "/direct");
  ASSERT_FALSE(r.err) << r.err->What();
  EXPECT_EQ(ReadFile(root.Sub("dl/direct.bin")), "archive");
  EXPECT_EQ(proxyServer.ConnectionCount(), 0);
}

// The archive is fetched over HTTPS only: a redirect to a plain address is not followed.
TEST_F(UpdateTest, DownloadFollowsRedirectsToHttpsOnly) {
  testsupport::HttpTestServer plain;
  plain.SetHandler([](const testsupport::TestRequest&) { return testsupport::TestResponse::Json(200, "plain-archive"); });
  testsupport::HttpTestServer tls(testsupport::HttpTestServer::Options{.tls = true});
  testsupport::ScopedTrust trust(tls);
  tls.SetHandler([&](const testsupport::TestRequest& r) {
    testsupport::TestResponse x = testsupport::TestResponse::Status(307);
    if (r.path == "/to-plain") x.headers = {{"Location", plain.URL("/payload")}};
    else if (r.path == "/to-https") x.headers = {{"Location", tls.URL("/payload")}};
    else x = testsupport::TestResponse::Json(200, "tls-archive");
    return x;
  });
  auto r = update::DownloadFile(root.Sub("dl/plain.bin"), tls.URL("/to-plain"));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(plain.RequestCount(), 0u);
  EXPECT_FALSE(Exists(root.Sub("dl/plain.bin")) && ReadFile(root.Sub("dl/plain.bin")) == "plain-archive");

  r = update::DownloadFile(root.Sub("dl/tls.bin"), tls.URL("/to-https"));
  ASSERT_FALSE(r.err) << r.err->What();
  EXPECT_EQ(ReadFile(root.Sub("dl/tls.bin")), "tls-archive");
}

}  // namespace
