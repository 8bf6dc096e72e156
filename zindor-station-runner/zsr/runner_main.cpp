#include "zsr/runner_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "appidentity/appidentity.hpp"
#include "appidentity/option_help.hpp"
#include "tutil/clock.hpp"
#include "tutil/excerpt.hpp"
#include "tutil/exit_status.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/signals.hpp"
#include "tutil/status/status_command.hpp"
#include "zsr/options.hpp"
#include "zsr/rotating_log.hpp"
#include "zsr/runner.hpp"
#include "zsr/upgrade.hpp"

namespace zsr {

using tutil::Code;
using tutil::ExitStatus;

namespace {

void onStopSignal() {
  tutil::Log("Stopping runner on request..");
  R().stopRequested.store(true);
  pid_t child = R().currentChild.load();
  if (child > 0) ::kill(child, SIGTERM);
  tutil::WaitFor(std::chrono::seconds(30));
  tutil::LogError("Runner term sleep over, aborting.");
  ::_exit(Code(ExitStatus::StopSleepOver));
}

}  // namespace

int RunnerMain(int argc, char** argv) {
  tutil::GetLogger().SetPrefix(tutil::LogPrefix::UTCDateTime);
  tutil::GetLogger().SetSinks({std::make_shared<tutil::FdSink>(STDERR_FILENO)});
  if (!appidentity::InitializeAppIdentity()) return Code(ExitStatus::IdentityMissing);

  RunnerState& r = R();
  // Taken before anything starts a child: only this process speaks to the service manager.
  r.notifier = TakeServiceNotifier(::getpid());
  for (int i = 1; i < argc; i++) r.args.emplace_back(argv[i]);
  ParsedOptions parsed = ParseOptions(r.args);
  if (parsed.exitCode) return Code(*parsed.exitCode);
  if (parsed.options.Version) {
    (void)tutil::WriteAll(STDOUT_FILENO, appidentity::VersionLine(appidentity::Program::Runner) + "\n", "stdout");
    return Code(ExitStatus::Ok);
  }
  r.options = parsed.options;
  appidentity::SetPlatformOption(r.options.Platform);
  ComputePaths(r);
  if (r.options.Status) return Code(tutil::RunStatusCommand(r.dataDir, r.options.Json) ? ExitStatus::Ok : ExitStatus::NotRunning);

  int upgradeLogFd = -1;
  if (r.options.UpgradeZsr) {
    PrepareLogsDir(r.logsDir);
    std::string path = tutil::JoinPath(r.logsDir, "upgrade." + TimeStampText() + ".log");
    upgradeLogFd = OpenLogFile(path);
    if (upgradeLogFd < 0) {
      tutil::LogErrorln("Error opening log file,", "open " + path + ": " + std::strerror(errno));
    } else {
      tutil::GetLogger().SetSinks({std::make_shared<tutil::FdSink>(upgradeLogFd)});
    }
  } else if (r.options.Log) {
    PrepareLogsDir(r.logsDir);
    tutil::GetLogger().SetSinks(
        {std::make_shared<tutil::FdSink>(STDERR_FILENO), std::make_shared<RotatingFileSink>(r.logsDir)});
  }

  tutil::Logf("%s, %s, Started. '%s'", appidentity::AppProcessName(), appidentity::GetAppPackageName(),
              tutil::ArgsTextForLog(r.args));

  if (r.options.UpgradeZsr) {
    HandleUpgradeStage2();
    tutil::Logf("%s, Stopped.", appidentity::GetAppPackageName());
    if (upgradeLogFd >= 0) {
      tutil::GetLogger().SetSinks({std::make_shared<tutil::FdSink>(STDERR_FILENO)});
      ::close(upgradeLogFd);
    }
    return Code(ExitStatus::Ok);
  }

  tutil::AttachSignals(appidentity::AppProcessName(), onStopSignal);
  // A runner upgrade killed while it copied a program left the copy's temporary here.
  (void)tutil::RemoveStaleWriteTemporaries(".", {"zindorstation", "zindorstation.bak", "ZindorStation", "ZindorStation.bak"},
                                           tutil::Now());

  std::string version = appidentity::AppVersion();
  if (auto v = ReadVersionConfig(r.versionConfigPath)) {
    version = *v;
  } else {
    tutil::Log("No version directive.");
  }

  const std::string program = "./zindorstationworker";
  const std::vector<std::string> workerArgs = WorkerArgs(r.args, r.dataDir);
  int status = Code(ExitStatus::Ok);  // the worker's status, passed on
  tutil::Logf("Running version %s", version);
  std::string directory = "./v/" + VersionDirName(version);
  for (;;) {
    status = RunCommandAndWait(program, directory, workerArgs);
    // Once a stop was requested no other worker is started: the worker ended by the forwarded
    // signal gives WorkerNotRun, and a fall-back would leave a worker behind when the runner exits.
    if (status == Code(ExitStatus::WorkerNotRun) && !R().stopRequested.load() && version != appidentity::AppVersion()) {
      tutil::LogWarnln("Attempting runner version, ", appidentity::AppVersion());
      version = appidentity::AppVersion();
      tutil::Logf("Running version %s", version);
      directory = "./v/" + VersionDirName(version);
      continue;
    }
    if (status == Code(ExitStatus::UpdateStaged)) {
      if (HandleUpgradeStage1()) {
        status = Code(ExitStatus::Ok);
        break;
      }
      if (R().stopRequested.load()) break;
      continue;  // the same worker again
    }
    break;
  }
  tutil::Logf("%s, %s, Stopped. ExitCode: %d", appidentity::AppProcessName(), appidentity::GetAppPackageName(),
              status);
  return status & 0xff;  // WorkerNotRun: 255
}

}  // namespace zsr
