#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "appidentity/appidentity.hpp"
#include "support/fs_trace.hpp"
#include "support/identity.hpp"
#include "support/readdir_fault.hpp"
#include "support/temp_dir.hpp"
#include "tutil/clock.hpp"
#include "tutil/exit_status.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/syserr.hpp"
#include "zsr/options.hpp"
#include "zsr/rotating_log.hpp"
#include "zsr/runner.hpp"
#include "zsr/upgrade.hpp"

namespace {

// Reads in binary so that sizes and line breaks compare byte for byte. A file that cannot be
// opened gives an empty string, so a missing file shows up as a content mismatch and not as an
// exception.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ConditionPathForZsw, SeenFromVersionFolder) {
  // The worker sees the data folder from two levels further down, so a relative path loses a
  // leading "./" and gains "../../", while an absolute path stays as it is. For example "../data"
  // becomes "../../../data", and an empty path becomes "../../".
  const std::pair<const char*, const char*> cases[] = {
      {"/data", "/data"}, {"./pd", "../../pd"}, {"pd", "../../pd"}, {"../data", "../../../data"}, {"", "../../"},
      {"./", "../../"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(zsr::ConditionPathForZsw(in), want) << in;
}

TEST(WorkerArgs, DropsEveryDataDirArgumentAndAppendsOwn) {
  testsupport::ScopedIdentity identity({.version = "1.0.820"});
  struct Case {
    std::vector<std::string> args;
    std::string dataDir;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"--pd=/data", "--log", "--pdx"}, "/data", {"--log", "--pd=/data", "--zsrversion=1.0.820"}},
      // A separate value goes with its option: the worker never sees it as a stray argument.
      {{"--pd", "/data"}, "/data", {"--pd=/data", "--zsrversion=1.0.820"}},
      {{"--log", "--pd", "/data", "--nu"}, "/data", {"--log", "--nu", "--pd=/data", "--zsrversion=1.0.820"}},
      {{"--pd", "-dash"}, "-dash", {"--pd=../../-dash", "--zsrversion=1.0.820"}},
      // A flag takes no separate value: what follows it stays.
      {{"--log", "/data"}, "./pd", {"--log", "/data", "--pd=../../pd", "--zsrversion=1.0.820"}},
      {{}, "./pd", {"--pd=../../pd", "--zsrversion=1.0.820"}},
      {{"--nu", "--testframe", "--selfrespawn"}, "./pd", {"--nu", "--testframe", "--selfrespawn", "--pd=../../pd", "--zsrversion=1.0.820"}},
  };
  for (const auto& c : cases) EXPECT_EQ(zsr::WorkerArgs(c.args, c.dataDir), c.want);
}

TEST(Options, ParsesValuesFlagsAndReportsUnknownArguments) {
  auto p = zsr::ParseOptions({"--pd", "/data", "--log", "--norespawn=true", "--platform=linux", "--selfrespawn", "--nu=false"});
  ASSERT_FALSE(p.exitCode);
  EXPECT_EQ(p.options.PD, "/data");
  EXPECT_EQ(p.options.Platform, "linux");
  EXPECT_TRUE(p.options.Log);
  EXPECT_TRUE(p.options.NoRespawn);
  EXPECT_FALSE(p.options.NU);
  EXPECT_FALSE(p.options.UpgradeZsr);

  using tutil::ExitStatus;
  EXPECT_EQ(zsr::ParseOptions({"--help"}).exitCode, ExitStatus::Ok);
  EXPECT_EQ(zsr::ParseOptions({"--pd"}).exitCode, ExitStatus::CommandLineError);
  EXPECT_EQ(zsr::ParseOptions({"--log=maybe"}).exitCode, ExitStatus::CommandLineError);
}

// The runner reads its command line with the worker's parser: the same arguments give the same
// outcome (the worker's statuses: Ok after --help, CommandLineError after a malformed value).
TEST(Options, SameOutcomesAsTheWorker) {
  using tutil::ExitStatus;
  struct Case {
    std::vector<std::string> args;
    std::optional<ExitStatus> exitCode;
  };
  const std::vector<Case> cases = {
      {{"--nu=T", "--help"}, ExitStatus::Ok},
      {{"--nu=F"}, std::nullopt},
      {{"--pd", "--norespawn"}, ExitStatus::CommandLineError},  // a separate value never starts with "--"
      {{"--norespawn=yes"}, ExitStatus::CommandLineError},
  };
  for (const Case& c : cases) {
    auto p = zsr::ParseOptions(c.args);
    EXPECT_EQ(p.exitCode, c.exitCode) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_TRUE(p.options.PD.empty()) << "never a flag as the data folder";
  }
}

TEST(Paths, DataDirDefaultsAndBackslashes) {
  struct Case {
    const char* platform;
    const char* pd;
    const char* dataDir;
    const char* directive;
  };
  // An empty folder takes the platform's default, "./localdata" for axis and "./pd" for linux, and
  // a given one only has its backslashes turned. The data folder keeps its leading "./", but the
  // config path built from it does not: "./pd" leads to "pd/config/zs.version.config".
  const Case cases[] = {
      {"linux", "", "./pd", "pd/config/zs.version.config"},
      {"axis", "", "./localdata", "localdata/config/zs.version.config"},
      {"linux", "C:\\data\\pd", "C:/data/pd", "C:/data/pd/config/zs.version.config"},
      {"linux", "/var/zs", "/var/zs", "/var/zs/config/zs.version.config"},
  };
  for (const auto& c : cases) {
    // The platform has to be in place before ComputePaths runs, because the default folder is
    // chosen from it. Each pass gets its own identity and a new state, so nothing carries over
    // between cases.
    testsupport::ScopedIdentity identity({.platform = c.platform});
    zsr::RunnerState r;
    r.options.PD = c.pd;
    zsr::ComputePaths(r);
    EXPECT_EQ(r.dataDir, c.dataDir);
    EXPECT_EQ(r.versionConfigPath, c.directive);
  }
}

TEST(ReadVersionConfig, VersionOrNoneWithTheLogLines) {
  testsupport::TempDir dir;
  tutil::ScopedLogCapture log;
  EXPECT_FALSE(zsr::ReadVersionConfig(dir.Sub("none.config")));
  EXPECT_TRUE(log->Contains("Missing " + dir.Sub("none.config") + ", open " + dir.Sub("none.config") +
                            ": no such file or directory"));
  // The extra key "x" must not disturb reading; only the version is returned.
  const std::string content = R"({"version":"1.0.821","lastUpdateCheckAt":"2026-12-19T03:15:51Z","x":1})";
  EXPECT_EQ(zsr::ReadVersionConfig(dir.WriteFile("a", content)), std::optional<std::string>("1.0.821"));
  EXPECT_TRUE(log->Contains("Read len: " + std::to_string(content.size()) + ", value: " + content));
  EXPECT_FALSE(zsr::ReadVersionConfig(dir.WriteFile("b", "{nope")));
  EXPECT_TRUE(log->Contains("Error parsing " + dir.Sub("b") + ", "));
  // Well-formed JSON without a version gives no value either, so a caller has just one empty
  // result to handle.
  EXPECT_FALSE(zsr::ReadVersionConfig(dir.WriteFile("c", R"({"lastUpdateCheckAt":"2026-12-19T03:15:51Z"})")));

  // Large, with a line break: both lines quote an escaped excerpt with the file's length.
  const std::string big = "{\"version\":\n\"zsr, forged\"" + std::string(1 << 20, ' ');
  // Clearing the log first lets the counts below cover this file alone. The content is 25 bytes of
  // unclosed JSON and 1048576 blanks, so the quoted length is 1048601. The two matches are the
  // line logged after reading and the one logged after parsing fails.
  log->Clear();
  EXPECT_FALSE(zsr::ReadVersionConfig(dir.WriteFile("d", big)));
  EXPECT_EQ(log->Count("value: {\"version\":\\n\"zsr, forged\""), 2) << log->Text().substr(0, 3000);
  EXPECT_EQ(log->Count("... (" + std::to_string(big.size()) + " bytes)"), 2);
  // A raw line break in the quoted content could pass for a separate log entry, and the whole file
  // would swamp the log. Hence each entry must be a single line below 2048 characters, whatever
  // the file holds.
  for (const auto& line : log->Lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_LT(line.size(), 2048u);
  }
  // Nesting beyond the limit is refused like any other malformed file.
  const std::string deep = R"({"version":"1.0.821","x":)" + std::string(64, '[') + std::string(64, ']') + "}";
  // The brackets are balanced and the version is valid, so the depth alone makes this fail: 64
  // arrays inside the outer object.
  EXPECT_FALSE(zsr::ReadVersionConfig(dir.WriteFile("e", deep)));
  EXPECT_TRUE(log->Contains("Error parsing " + dir.Sub("e") + ", "));
}

TEST(RunCommandAndWait, TheWorkersPrioritiesBecomeTheRunnersOwn) {
  // A worker that follows the journal's stream protocol: prefixes only when its standard error is
  // the stream JOURNAL_STREAM names.
  testsupport::TempDir dir;
  std::string worker = dir.WriteFile("v/1_0_820/zindorstationworker",
                                     "#!/bin/sh\n"
                                     "if [ \"$JOURNAL_STREAM\" = \"$(stat -L -c %d:%i /proc/self/fd/2)\" ]; then\n"
                                     "  echo '<3>Error getting frame, Ch: 1' >&2; echo '<4>Buf frm, Ch: 1' >&2\n"
                                     "  echo '<6>Up frm, Ch: 1' >&2; echo 'unknown argument --x'\n"
                                     "else echo 'no journal stream' >&2; fi\n");
  ASSERT_EQ(::chmod(worker.c_str(), 0755), 0);
  tutil::ScopedLogCapture log;
  EXPECT_EQ(zsr::RunCommandAndWait("./zindorstationworker", dir.Sub("v/1_0_820"), {}), 0);
  EXPECT_FALSE(log->Contains("no journal stream")) << log->Text();
  EXPECT_EQ(log->LinesAt(tutil::LogPriority::Error), std::vector<std::string>{"Error getting frame, Ch: 1"});
  EXPECT_EQ(log->LinesAt(tutil::LogPriority::Warning), std::vector<std::string>{"Buf frm, Ch: 1"});
  auto info = log->LinesAt(tutil::LogPriority::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Up frm, Ch: 1"), info.end()) << log->Text();
  EXPECT_NE(std::find(info.begin(), info.end(), "unknown argument --x"), info.end()) << log->Text();
}

TEST(TimeStampText, ReplacesSeparators) {
  // The fraction is written without trailing zeros: 123456789 ns keeps all nine digits, 500000000
  // ns becomes ".5", and a whole second has neither digits nor a dot. The length of the text
  // therefore varies.
  tutil::ScopedFakeClock clock(tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51, 123456789));
  EXPECT_EQ(zsr::TimeStampText(), "2026_12_19_03_15_51.123456789__0000_UTC");
  clock->Set(tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51, 500000000));
  EXPECT_EQ(zsr::TimeStampText(), "2026_12_19_03_15_51.5__0000_UTC");
  clock->Set(tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51));
  EXPECT_EQ(zsr::TimeStampText(), "2026_12_19_03_15_51__0000_UTC");
}

TEST(RotatingFileSink, RotatesBeforeExceedingLimitAndPrunesOldFiles) {
  testsupport::TempDir dir;
  tutil::ScopedFakeClock clock(tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51, 123000000));
  // Rotated files from earlier runs: one older than 31 days, one younger, one foreign file.
  dir.WriteFile("zs-2026-11-17T03-15-51.000.log", "old");
  // Against the clock's 19 December, the November 17 file is 32 days old and this one 30, so they
  // lie on either side of the 31-day retention. The age can be taken from the name, as both files
  // were written just now.
  dir.WriteFile("zs-2026-11-19T03-15-51.000.log", "young");
  dir.WriteFile("other.log", "keep");
  {
    // The inner scope closes this sink before a second one opens the same file further down.
    zsr::RotatingFileSink sink(dir.path(), "zs.log", 100);
    const std::string line(40, 'a');
    sink.Write(line + "\n");  // 41; the file is opened and old rotated files pruned
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("zs-2026-11-17T03-15-51.000.log")));
    EXPECT_TRUE(std::filesystem::exists(dir.Sub("zs-2026-11-19T03-15-51.000.log")));
    sink.Write(line + "\n");  // 82
    // The file is read while the sink is still open, so a write must have reached it by the time
    // Write returns.
    EXPECT_EQ(readFile(dir.Sub("zs.log")).size(), 82u);
    sink.Write("third line that does not fit\n");  // would make 111 > 100: rotate first
    EXPECT_EQ(readFile(dir.Sub("zs-2026-12-19T03-15-51.123.log")).size(), 82u);
    EXPECT_EQ(readFile(dir.Sub("zs.log")), "third line that does not fit\n");
    // A second rotation in the same millisecond does not overwrite the first rotated file.
    sink.Write(std::string(90, 'b') + "\n");
    // 29 bytes are in the file and 91 more would make 120, so it rotates again. The clock has not
    // moved and the name ending in .123 is taken, so the next free millisecond, .124, is used.
    EXPECT_EQ(readFile(dir.Sub("zs-2026-12-19T03-15-51.123.log")).size(), 82u);
    EXPECT_EQ(readFile(dir.Sub("zs-2026-12-19T03-15-51.124.log")), "third line that does not fit\n");
    // 31 days later the first rotated files are older than the retention and go at the next rotation.
    clock->Advance(std::chrono::hours(24 * 31) + std::chrono::seconds(1));
    // 91 bytes plus 51 exceed the limit of 100, which forces the rotation that triggers pruning.
    // Moving the clock alone deletes nothing.
    sink.Write(std::string(50, 'c') + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("zs-2026-12-19T03-15-51.123.log")));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("zs-2026-11-19T03-15-51.000.log")));
    // Pruning goes by the name pattern of rotated files, so an unrelated log in the same folder
    // stays whatever its age.
    EXPECT_TRUE(std::filesystem::exists(dir.Sub("other.log")));
  }
  // Reopening appends to the existing file.
  zsr::RotatingFileSink again(dir.path(), "zs.log", 1048576);
  // With 51 bytes present and a limit of 1048576 there is no rotation, so the earlier content has
  // to remain in front of the new line.
  again.Write("more\n");
  EXPECT_EQ(readFile(dir.Sub("zs.log")), std::string(50, 'c') + "\nmore\n");
}

// The log files hold the worker's lines and the device's addresses: the owner writes them, its
// group may read them, nobody else; an older folder or file with wider rights is narrowed.
TEST(LogFiles, AreOwnerAndGroupOnly) {
  testsupport::TempDir dir;
  tutil::ScopedFakeClock clock(tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51, 123000000));
  // The mask 07777 keeps the set-id and sticky bits as well, so an unexpected special bit fails
  // the comparison too. If stat fails, the zeroed struct yields mode 0 and the caller's check also
  // fails.
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // A new logs folder below a missing data folder.
  const std::string fresh = dir.Sub("pd/logs");
  zsr::PrepareLogsDir(fresh);
  EXPECT_EQ(mode(fresh), 0750u);
  {
    zsr::RotatingFileSink sink(fresh, "zs.log", 50);
    sink.Write(std::string(40, 'a') + "\n");
    // 41 bytes plus 41 exceed the limit of 50, so both a rotated file and a newly opened one exist
    // for the mode checks.
    sink.Write(std::string(40, 'b') + "\n");  // rotates
  }
  EXPECT_EQ(mode(fresh + "/zs.log"), 0640u);
  EXPECT_EQ(mode(fresh + "/zs-2026-12-19T03-15-51.123.log"), 0640u);
  // OpenLogFile hands the descriptor to the caller, who has to close it; a negative value means
  // failure.
  int fd = zsr::OpenLogFile(fresh + "/upgrade.x.log");
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(mode(fresh + "/upgrade.x.log"), 0640u);

  // A folder and files left by an older version with wider rights.
  const std::string old = dir.Sub("old/logs");
  // The rights are set with chmod afterwards because the process's umask would narrow those given
  // at creation, and the test needs them wide whatever the umask is.
  std::filesystem::create_directories(old);
  ::chmod(old.c_str(), 0777);
  dir.WriteFile("old/logs/zs.log", "earlier\n");
  dir.WriteFile("old/logs/upgrade.y.log", "earlier\n");
  ::chmod((old + "/zs.log").c_str(), 0666);
  ::chmod((old + "/upgrade.y.log").c_str(), 0644);
  zsr::PrepareLogsDir(old);
  EXPECT_EQ(mode(old), 0750u);
  {
    // The default limit leaves room for these few bytes, so the existing file is narrowed in place
    // and keeps its content, as the check for both lines shows.
    zsr::RotatingFileSink sink(old, "zs.log");
    sink.Write("more\n");
  }
  EXPECT_EQ(mode(old + "/zs.log"), 0640u);
  EXPECT_EQ(readFile(old + "/zs.log"), "earlier\nmore\n");
  fd = zsr::OpenLogFile(old + "/upgrade.y.log");
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(mode(old + "/upgrade.y.log"), 0640u);
}

TEST(RotatingFileSink, LogsFolderFailingWhileReadIsReportedAndNothingPruned) {
  testsupport::TempDir dir;
  tutil::ScopedFakeClock clock(tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51, 123000000));
  // At 77 to 79 days all three are past the retention and would be pruned if the listing were
  // complete. Their survival is therefore due to the read error.
  for (const char* old : {"zs-2026-10-01T00-00-00.000.log", "zs-2026-10-02T00-00-00.000.log",
                          "zs-2026-10-03T00-00-00.000.log"})
    dir.WriteFile(old, "old");
  testsupport::ScopedReadDirFault fault(dir.path(), EIO);
  {
    zsr::RotatingFileSink sink(dir.path(), "zs.log", 100);
    sink.Write("first\n");
  }
  // The partial listing deletes nothing; the failure is one line in the log.
  for (const char* old : {"zs-2026-10-01T00-00-00.000.log", "zs-2026-10-02T00-00-00.000.log",
                          "zs-2026-10-03T00-00-00.000.log"})
    EXPECT_TRUE(std::filesystem::exists(dir.Sub(old))) << old;
  // The error line comes first because pruning happens when the first write opens the file. The
  // sink puts the report into its own file, and the write that set it off still succeeds.
  EXPECT_EQ(readFile(dir.Sub("zs.log")),
            "Error pruning logs, read " + dir.path() + ": input/output error\nfirst\n");
}

TEST(RespawnArgs, DataDirIsGivenAsSeenFromInstallationFolder) {
  struct Case {
    std::vector<std::string> args;
    std::string dataDir;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"--log", "--pd=../../pd", "--upgradezsr"}, "../../pd", {"--log", "--pd=pd", "--selfrespawn"}},
      {{"--pd=/var/zs", "--upgradezsr"}, "/var/zs", {"--pd=/var/zs", "--selfrespawn"}},
      {{"--pd=../../../data", "--upgradezsr", "--nu"}, "../../../data", {"--nu", "--pd=../data", "--selfrespawn"}},
      {{"--pd=elsewhere", "--upgradezsr"}, "elsewhere", {"--pd=/inst/v/1_0_821/elsewhere", "--selfrespawn"}},
      {{"--pd", "../../pd", "--upgradezsr", "--log"}, "../../pd", {"--log", "--pd=pd", "--selfrespawn"}},
  };
  for (const auto& c : cases) EXPECT_EQ(zsr::RespawnArgs(c.args, c.dataDir, "/inst/v/1_0_821"), c.want);
}

// Swap with scripted failures on top of the real file operations.
class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.Sub("v/1_0_821"));
    installed = dir.WriteFile("zindorstation", "old runner");
    fresh = dir.WriteFile("v/1_0_821/zindorstation", "new runner");
    backup = installed + ".bak";
    ops = zsr::RealSwapOps();
    // The wrappers need their own copy of the real operations. Calling through ops would lead back
    // into the wrapper itself.
    auto real = ops;
    ops.rename = [this, real](const std::string& a, const std::string& b) -> tutil::Status {
      // Counted before the failure check, so failed and successful renames both appear in the
      // total.
      renames++;
      if (failRenames > 0) {
        failRenames--;
        return tutil::Fail(tutil::SysError("rename", a + " " + b, EBUSY));
      }
      return real.rename(a, b);
    };
    ops.link = [this, real](const std::string& a, const std::string& b) -> tutil::Status {
      // Every instant of the swap: the installed name holds a program.
      if (checkInstalled) {
        EXPECT_TRUE(std::filesystem::exists(installed));
      }
      // A scripted failure returns before the real link runs, so nothing on disk changes and the
      // attempt fails while making the backup.
      if (failLinks > 0) {
        failLinks--;
        return tutil::Fail(tutil::SysError("link", a + " " + b, EPERM));
      }
      return real.link(a, b);
    };
  }
  testsupport::TempDir dir;
  tutil::ScopedFakeClock clock{tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51)};
  tutil::ScopedLogCapture log;
  zsr::SwapOps ops;
  std::string installed, fresh, backup;
  // The first two count down by one per scripted failure, and a value above the number of
  // attempts, such as 100, makes every call fail. The third only counts up.
  int failRenames = 0, failLinks = 0, renames = 0;
  // Tests that begin without an installed program must switch this off, or the check in the link
  // wrapper would fail at once.
  bool checkInstalled = true;
};

// The scenario: the real swap of stage 2.
TEST_F(SwapTest, DISABLED_SwapScenario) {
  testsupport::BeginFsTrace();
  EXPECT_TRUE(zsr::SwapRunnerProgram(fresh, installed, backup, zsr::RealSwapOps()));
  testsupport::EndFsTrace();
}

// The swap reaches the disk in power-cut order: the backup link, then the new program's rename
// into the installation folder, each followed by a sync of the folders it changed.
TEST(SwapOrder, KeepsThePowerCutOrder) {
  auto run = testsupport::RunTracedScenario("SwapTest.DISABLED_SwapScenario");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> steps;
  for (const auto& e : run.events)
    if (e.op == "link" || e.op == "rename") steps.push_back(e.op + " " + tutil::BaseName(e.path) + " " + tutil::BaseName(e.path2));
  EXPECT_EQ(steps, (std::vector<std::string>{"link zindorstation zindorstation.bak", "rename zindorstation zindorstation"}));
  for (const auto& v : testsupport::PowerCutViolations(run.events)) ADD_FAILURE() << v;
}

TEST_F(SwapTest, SwapKeepsPreviousProgramAsBackup) {
  ASSERT_TRUE(zsr::SwapRunnerProgram(fresh, installed, backup, ops));
  EXPECT_EQ(readFile(installed), "new runner");
  EXPECT_EQ(readFile(backup), "old runner");
  EXPECT_FALSE(std::filesystem::exists(fresh));
  // The first attempt is not announced; attempt lines start with the second.
  EXPECT_FALSE(log->Contains("Attempt"));
}

TEST_F(SwapTest, RetriesTenTimesThenGivesUpWithOldProgramInPlace) {
  failRenames = 100;
  EXPECT_FALSE(zsr::SwapRunnerProgram(fresh, installed, backup, ops));
  // Ten renames for ten attempts also show that no rename was spent on rolling back: the backup is
  // made as a link, so the installed name never goes away.
  EXPECT_EQ(renames, 10);
  for (int n = 2; n <= 10; n++) EXPECT_EQ(log->Count("Attempt  " + std::to_string(n)), 1) << n;
  EXPECT_FALSE(log->Contains("Attempt  11"));
  EXPECT_EQ(log->Count("Error upgrading stage 2, "), 10);
  EXPECT_TRUE(log->Contains("Attempts failed, aborting."));
  // The wait comes between attempts and not after the last one: nine pauses of 200 ms make 1800
  // ms, counted on the fake clock.
  EXPECT_EQ(clock->TotalWaited(), std::chrono::milliseconds(200 * 9));
  EXPECT_EQ(readFile(installed), "old runner");
  EXPECT_EQ(readFile(fresh), "new runner");
}

TEST_F(SwapTest, FailedBackupIsRetriedAndThenSucceeds) {
  // Attempts 1 and 2 fail while making the backup and the third goes through, which gives two
  // stage 1 errors and a line for attempt 3.
  failLinks = 2;
  ASSERT_TRUE(zsr::SwapRunnerProgram(fresh, installed, backup, ops));
  EXPECT_EQ(log->Count("Error upgrading stage 1,"), 2);
  EXPECT_TRUE(log->Contains("Attempt  3"));
  EXPECT_EQ(readFile(installed), "new runner");
  EXPECT_EQ(readFile(backup), "old runner");
}

TEST_F(SwapTest, BackupHoldingOnlyCopySurvivesLaterAttempts) {
  // An earlier failed roll-back left no installed program; the backup is the only copy.
  std::filesystem::rename(installed, backup);
  checkInstalled = false;
  // Several failures in a row make the swap pass its backup step repeatedly. Replacing the backup
  // while no program is installed would destroy the last copy of the old runner.
  failRenames = 3;
  ASSERT_TRUE(zsr::SwapRunnerProgram(fresh, installed, backup, ops));
  EXPECT_EQ(readFile(installed), "new runner");
  EXPECT_EQ(readFile(backup), "old runner");
}

TEST_F(SwapTest, MissingInstalledProgramIsRestoredWhenSwapFails) {
  std::filesystem::rename(installed, backup);
  checkInstalled = false;
  failRenames = 100;
  EXPECT_FALSE(zsr::SwapRunnerProgram(fresh, installed, backup, ops));
  // Both names hold the old program afterwards, so the restore duplicates the backup and does not
  // move it. The runner can still be started, and a later attempt still has its backup.
  EXPECT_EQ(readFile(installed), "old runner");
  EXPECT_EQ(readFile(backup), "old runner");
}

// The real operations' failures read "<op> <from> <to>: <errno text>" in the swap's log lines.
TEST_F(SwapTest, RealFailuresAreLoggedWithTheirOperationAndPaths) {
  std::filesystem::remove(fresh);
  // Passes the unwrapped operations, so the fixture's counters play no part and the errors come
  // from the file system itself.
  EXPECT_FALSE(zsr::SwapRunnerProgram(fresh, installed, backup, zsr::RealSwapOps()));
  EXPECT_EQ(log->Count("Error upgrading stage 2,  rename " + fresh + " " + installed + ": no such file or directory"),
            10)
      << log->Text();
  // A backup that cannot be made (its folder is missing), from a link and from the copy alike.
  const std::string nowhere = dir.Sub("missing/zindorstation.bak");
  // The new program is still missing here, but the backup step comes first and fails, so the log
  // shows stage 1 errors for this run.
  EXPECT_FALSE(zsr::SwapRunnerProgram(fresh, installed, nowhere, zsr::RealSwapOps()));
  EXPECT_EQ(log->Count("Error upgrading stage 1, link " + installed + " " + nowhere + ": no such file or directory"),
            10)
      << log->Text();
  EXPECT_EQ(readFile(installed), "old runner");
}

// Where hard links are refused the backup is a copy with the program's permission bits, written
// under a temporary name and renamed into place: no temporary is left, an old backup is replaced.
TEST(CopyProgram, CopiesBytesAndModeAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  const std::string from = dir.WriteFile("zindorstation", "runner program");
  ::chmod(from.c_str(), 0750);
  // The old backup is longer than the new content, so writing over it without truncating would
  // leave a tail that the comparison catches.
  const std::string to = dir.WriteFile("zindorstation.bak", "an older and longer backup");
  ASSERT_TRUE(zsr::CopyProgram(from, to));
  EXPECT_EQ(readFile(to), "runner program");
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. The copy's
  // mode is subject to it: with 022 the mode stays 0750, with 077 it becomes 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before the exact comparison, which
  // would reveal a leftover temporary.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"zindorstation", "zindorstation.bak"}));

  // A missing source must give an error that can be tested by its code, and must not leave an
  // empty target behind.
  auto missing = zsr::CopyProgram(dir.Sub("none"), dir.Sub("copy"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("copy")));
}

}  // namespace
