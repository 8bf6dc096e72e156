#include "zsr/upgrade.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "appidentity/appidentity.hpp"
#include "tutil/clock.hpp"
#include "tutil/excerpt.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/syserr.hpp"
#include "zsr/runner.hpp"
#include "tutil/signals.hpp"

namespace zsr {

// The mode is masked to the permission bits: 0100755 & 0777 gives 0755, so the execute right
// survives and the copy can be started.
tutil::Status CopyProgram(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return tutil::Fail(tutil::SysError("stat", from, errno));
  auto bytes = tutil::ReadFile(from);
  if (!bytes) return tutil::Fail(bytes.error());
  return tutil::WriteFileAtomic(to, *bytes, st.st_mode & 0777);
}

// Each step of the swap is on disk before the next one: the folders whose entries it changed are
// synced (a power cut must not keep the new program in place and lose the backup).
SwapOps RealSwapOps() {
  SwapOps ops;
  ops.rename = [](const std::string& a, const std::string& b) -> tutil::Status {
    if (::rename(a.c_str(), b.c_str()) != 0) return tutil::Fail(tutil::SysError("rename", a + " " + b, errno));
    (void)tutil::FsyncDir(tutil::DirName(b));
    if (tutil::DirName(a) != tutil::DirName(b)) (void)tutil::FsyncDir(tutil::DirName(a));
    return {};
  };
  ops.link = [](const std::string& a, const std::string& b) -> tutil::Status {
    if (::link(a.c_str(), b.c_str()) == 0) {
      (void)tutil::FsyncDir(tutil::DirName(b));
      return {};
    }
    // A file system without hard links: a copy does; its failure reads as the link's.
    auto copied = CopyProgram(a, b);
    if (copied) return {};
    const int err = copied.error().code ? copied.error().code.value() : EIO;
    return tutil::Fail(tutil::SysError("link", a + " " + b, err));
  };
  ops.remove = [](const std::string& p) -> tutil::Status {
    if (::unlink(p.c_str()) != 0) return tutil::Fail(tutil::SysError("remove", p, errno));
    return {};
  };
  ops.exists = [](const std::string& p) { return tutil::FileExists(p); };
  return ops;
}

bool SwapRunnerProgram(const std::string& newPath, const std::string& installed, const std::string& backup,
                       const SwapOps& ops) {
  int n = 1;
  for (;;) {
    bool ok = false;
    bool backupReady = true;
    if (ops.exists(installed)) {
      (void)ops.remove(backup);
      if (auto st = ops.link(installed, backup); !st) {
        tutil::LogErrorln("Error upgrading stage 1,", st.error());
        backupReady = false;
      }
    }
    // else: the backup holds the only copy of the previous program; it stays as it is.
    if (backupReady) {
      if (auto st = ops.rename(newPath, installed); st) {
        ok = true;
      } else {
        tutil::LogErrorln("Error upgrading stage 2, ", st.error());
        // The installed program was never moved; only when it was already missing is it restored
        // from the backup (which stays in place as well).
        if (!ops.exists(installed)) {
          if (auto st2 = ops.link(backup, installed); !st2)
            tutil::LogErrorln("!!! Error rolling back upgrade !!!", st2.error());
        }
      }
    }
    if (ok) return true;
    if (n == 10) {
      tutil::LogError("Attempts failed, aborting.");
      return false;
    }
    tutil::WaitFor(std::chrono::milliseconds(200));
    n++;
    tutil::Logln("Attempt ", n);
  }
}

std::vector<std::string> RespawnArgs(const std::vector<std::string>& args, const std::string& dataDir,
                                     const std::string& cwd) {
  std::string pd;
  if (!dataDir.empty() && dataDir[0] == '/') {
    pd = dataDir;
  } else if (dataDir.rfind("../../", 0) == 0) {
    pd = dataDir.substr(6);
    if (pd.empty()) pd = ".";
  } else if (dataDir == "../..") {
    pd = ".";
  } else {
    pd = cwd + "/" + dataDir;
  }
  return FilterArgs(FilterArgs(args, "--upgradezsr", {}, OptionKind::Flag), "--pd", {"--pd=" + pd, "--selfrespawn"});
}

// On the platforms listed the answer is no without a look at the options; elsewhere NoRespawn
// decides.
bool PlatformRequiresRespawn() {
  std::string p = appidentity::GetAppPlatform();
  if (p == "sast" || p == "axis" || p == "hikvision" || p == "dahua" || p == "waas") return false;
  return !R().options.NoRespawn;
}

bool HandleUpgradeStage1() {
  tutil::Log("Runner upgrade test..");
  std::string newVersion = ReadVersionConfig(R().versionConfigPath).value_or("");
  if (newVersion.empty()) {
    tutil::LogWarn("No new version, aborting.");
    return false;
  }
  if (newVersion == appidentity::AppVersion()) {
    tutil::LogWarnln("New version same as current, aborting. Version: ", appidentity::AppVersion());
    return false;
  }
  tutil::Logln("NewVersion: ", newVersion);
  auto args = FilterArgs(R().args, "--pd", {"--pd=" + ConditionPathForZsw(R().dataDir), "--upgradezsr"});
  tutil::Logf("Upgrade handoff with args, '%s'", tutil::ArgsTextForLog(args));
  if (RunCommandAndForget("./zindorstation", "./v/" + VersionDirName(newVersion), args)) {
    tutil::Log("Runner upgrade success.. restarting.");
    tutil::WaitFor(std::chrono::seconds(2));
    return true;
  }
  tutil::LogError("Runner upgrade failed.. resuming same version.");
  return false;
}

// The attached handler only logs, so a stop does not break off the work between backup and rename.
void HandleUpgradeStage2() {
  tutil::AttachSignals("Zindor Station Runner Upgrade", [] { tutil::Log("Ignoring.."); });
  HandleUpgradeStage2SwapExec();
}

void HandleUpgradeStage2SwapExec() {
  tutil::Log("Runner upgrade started..");
  std::string newVersion = ReadVersionConfig(R().versionConfigPath).value_or("");
  if (newVersion.empty()) {
    tutil::LogWarn("No new version, aborting.");
  } else {
    tutil::Logln("NewVersion: ", newVersion);
    const bool windows = appidentity::GetAppPlatform() == "windows";
    const std::string prog = windows ? "ZindorStation" : "zindorstation";
    const std::string newPath = "./" + prog;
    const std::string installed = "../../" + prog;
    const std::string backup = installed + ".bak";
    if (SwapRunnerProgram(newPath, installed, backup, RealSwapOps())) tutil::Log("Runner upgrade completed.");
  }
  if (PlatformRequiresRespawn()) {
    char buf[PATH_MAX];
    std::string cwd = ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
    auto args = RespawnArgs(R().args, R().dataDir, cwd);
    tutil::Logf("Respawning after upgrade with args, '%s'", tutil::ArgsTextForLog(args));
    RunCommandAndForget("./zindorstation", "../../", args);
  } else {
    tutil::Log("Not respawning after upgrade.");
  }
}

}  // namespace zsr
