#include "zsr/upgrade.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "appidentity/appidentity.hpp"
#include "tutil/clock.hpp"
#include "tutil/excerpt.hpp"
#include "tutil/log.hpp"
#include "zsr/runner.hpp"
#include "tutil/signals.hpp"

namespace zsr {

namespace {

std::string errText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  std::string tmp = to + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      off += w;
    }
    if (err != 0) break;
  }
  ::close(in);
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), to.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

SwapOps RealSwapOps() {
  SwapOps ops;
  ops.rename = [](const std::string& a, const std::string& b) { return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno; };
  ops.link = [](const std::string& a, const std::string& b) {
    if (::link(a.c_str(), b.c_str()) == 0) return 0;
    return copyFile(a, b);
  };
  ops.remove = [](const std::string& p) { return ::unlink(p.c_str()) == 0 ? 0 : errno; };
  ops.exists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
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
      if (int e = ops.link(installed, backup); e != 0) {
        tutil::Logln("Error upgrading stage 1,", "link " + installed + " " + backup + ": " + errText(e));
        backupReady = false;
      }
    }
    // else: the backup holds the only copy of the previous program; it stays as it is.
    if (backupReady) {
      if (int e = ops.rename(newPath, installed); e == 0) {
        ok = true;
      } else {
        tutil::Logln("Error upgrading stage 2, ", "rename " + newPath + " " + installed + ": " + errText(e));
        // The installed program was never moved; only when it was already missing is it restored
        // from the backup (which stays in place as well).
        if (!ops.exists(installed)) {
          if (int e2 = ops.link(backup, installed); e2 != 0)
            tutil::Logln("!!! Error rolling back upgrade !!!", "link " + backup + " " + installed + ": " + errText(e2));
        }
      }
    }
    if (ok) return true;
    if (n == 10) {
      tutil::Log("Attempts failed, aborting.");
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
  std::vector<std::string> out;
  for (const auto& a : args)
    if (a.find("--upgradezsr") == std::string::npos && a.find("--pd") == std::string::npos) out.push_back(a);
  out.push_back("--pd=" + pd);
  out.push_back("--selfrespawn");
  return out;
}

bool PlatformRequiresRespawn() {
  std::string p = appidentity::GetAppPlatform();
  if (p == "sast" || p == "axis" || p == "hikvision" || p == "dahua" || p == "waas") return false;
  return !R().options.NoRespawn;
}

bool HandleUpgradeStage1() {
  tutil::Log("Runner upgrade test..");
  std::string newVersion = ReadVersionConfig(R().versionConfigPath).value_or("");
  if (newVersion.empty()) {
    tutil::Log("No new version, aborting.");
    return false;
  }
  if (newVersion == appidentity::AppVersion()) {
    tutil::Logln("New version same as current, aborting. Version: ", appidentity::AppVersion());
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
  tutil::Log("Runner upgrade failed.. resuming same version.");
  return false;
}

void HandleUpgradeStage2() {
  tutil::AttachSignals("Zindor Station Runner Upgrade", [] { tutil::Log("Ignoring.."); });
  HandleUpgradeStage2SwapExec();
}

void HandleUpgradeStage2SwapExec() {
  tutil::Log("Runner upgrade started..");
  std::string newVersion = ReadVersionConfig(R().versionConfigPath).value_or("");
  if (newVersion.empty()) {
    tutil::Log("No new version, aborting.");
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
