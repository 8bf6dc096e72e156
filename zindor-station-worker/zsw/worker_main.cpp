#include "zsw/worker_main.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "appidentity/appidentity.hpp"
#include "appidentity/option_help.hpp"
#include "settings/globals.hpp"
#include "tutil/clock.hpp"
#include "tutil/exit_status.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/signals.hpp"
#include "tutil/status/status_command.hpp"
#include "update/update.hpp"
#include "update/version_config.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/netident.hpp"
#include "zsw/allocator.hpp"
#include "zsw/cmdline.hpp"
#include "zsw/crash.hpp"
#include "zsw/memlog_setup.hpp"
#include "zsw/startup.hpp"
#include "zsw/startup_update.hpp"
#include "zsw/status_report.hpp"
#include "zsw/supervision.hpp"
#include "zsw/testframe.hpp"

namespace zsw {

namespace {

// Start-up steps 6 to 11: the driver, the endpoints, the "Started" line, the network identity.
zddriver::DeviceLifetimeState* InitDevice(const std::vector<std::string>& args) {
  auto& g = G();
  auto* driver = zddriver::NewZS(g.dataDir);
  zddriver::SetDriver(driver);

  Endpoints e = ChooseEndpoints(appidentity::AppBuildType(), appidentity::GetAppPlatform());
  g.apiBaseURL = e.api;
  g.streamsBaseURL = e.streams;
  g.updateCheckIntervalMinutes = e.updateCheckIntervalMinutes;

  tutil::Logf("%s, %s, Started. '%s'", appidentity::AppProcessName(), appidentity::GetAppPackageName(),
              MaskedArgsText(args));

  // The REST transport and the update download verify certificates against the trust store with
  // a 30 s TLS handshake limit (the transport's own settings). Update archives are checked against
  // the build's signing key; say once whether that check is on.
  LogUpdateVerificationMode();

  zddriver::NetIdentity net = zddriver::refreshNetIdentity(appidentity::AppPlatform_IsAxis());
  tutil::Logf("IP: %s, Host: %s", net.outboundIP, net.hostname);
  const auto& hdi = driver->hostDeviceInfo;
  if (hdi.ProductName && !hdi.ProductName->empty())
    tutil::Logf("DeviceName: %s, DeviceFirmware %s", *hdi.ProductName, hdi.FirmwareVersion.value_or(""));
  return driver;
}

// Process set-up: hang up with the parent, remove a runner backup left by its upgrade and what
// installs killed half-way left in the update folders.
void configureZSWProcess() {
  (void)::prctl(PR_SET_PDEATHSIG, SIGHUP);
  (void)tutil::RemoveFile("../../zindorstation.bak");
  RemoveStaleUpdateTemporaries(appidentity::GetAppPlatform(), G().workerStartedAt);
}

Supervisor* gSupervisor = nullptr;  // holds the exit-code holder once the driver exists
const tutil::ExitStatus* gExitCodeHolder = nullptr;  // &gSupervisor->exitCode once it exists

int RunWorker(int argc, char** argv) {
  SetupWorkerLogging(appidentity::GetAppPlatform() == "hikvision");

  Options opts;
  if (auto exit = RunCommandLine(argc, argv, opts)) return tutil::Code(*exit);
  if (opts.Version) {
    (void)tutil::WriteAll(STDOUT_FILENO, appidentity::VersionLine(appidentity::Program::Worker) + "\n", "stdout");
    return tutil::Code(tutil::ExitStatus::Ok);
  }
  if (opts.Status) {
    const bool running = tutil::RunStatusCommand(ResolveDataDir(opts.PD, appidentity::AppPlatform()), opts.Json);
    return tutil::Code(running ? tutil::ExitStatus::Ok : tutil::ExitStatus::NotRunning);
  }
  auto& g = G();
  // Termination signals are routed before any thread starts or any update check runs, so a stop
  // right after start-up ends the worker in order (status 0) instead of by the default action.
  tutil::AttachSignals(appidentity::AppProcessName(), [] {
    G().stopRequested.store(true);
    if (auto* d = zddriver::Driver(); d != nullptr) {
      d->update.stopRequest->Fire();  // an update check or download under way ends at once
      if (d->shouldRun.load()) d->Stop();
    }
    tutil::Logln("Stopping worker on request..");
  });
  g.options = opts;
  appidentity::SetPlatformOption(opts.Platform);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);

  SetDirectories(ResolveDataDir(opts.PD, appidentity::GetAppPlatform()));
  zddriver::DeviceLifetimeState* driver = InitDevice(args);

  {
    tutil::Time now = tutil::Now();
    tutil::MonoTime mono = tutil::MonoNow();
    std::lock_guard lk(g.updateMu);
    g.workerStartedAt = now;
    g.workerStartedMono = mono;
    g.lastUpdateCheckAt = mono;
  }
  (void)validateVersionConfig(appidentity::AppVersion(), std::nullopt);
  static StatusReporter status{*driver};
  status.Start();

  static Supervisor sup{*driver, DefaultSupervisionHooks(*driver)};
  gSupervisor = &sup;
  gExitCodeHolder = &sup.exitCode;
  InstallCrashHandlers(&sup.exitCode);
  tutil::ExitStatus& exitCode = sup.exitCode;

  bool stopNow = g.stopRequested.load();
  if (!stopNow && driver->deviceinitErrorCritical.load()) {
    exitCode = tutil::ExitStatus::DeviceInitError;
    tutil::LogErrorln("Init error, forcing update check..");
    ForcedUpdateAttempt(*driver);
    stopNow = true;
  }
  if (!stopNow && !g.stopRequested.load() && !g.versionConfigMissing.load()) {
    tutil::Time stored;
    {
      std::lock_guard lk(g.updateMu);
      stored = g.storedLastUpdateCheckAt;
    }
    if (tutil::Minutes(zddriver::Device_TimeSince(stored)) > 20.0) {
      tutil::Logln("Late update check detected, forcing update check..");
      // A quick update is installed before the driver starts; a slow one goes on beside it.
      sup.updateBeside = StartUpdateBeside([driver] { ForcedUpdateAttempt(*driver); });
      if (driver->update.installedUpdate.load()) stopNow = true;
    }
  }
  if (!stopNow && !g.stopRequested.load()) {
    configureZSWProcess();
    driver->OnInitializeConfig();
    if (opts.TestFrame) {
      RunTestFrameMode();
      status.Finish(tutil::Code(exitCode));
      return tutil::Code(exitCode);
    }
    driver->Start();
    status.SetPhase(StatusReporter::Phase::Running);
    // A stop that came while the driver was starting found it not yet running.
    if (g.stopRequested.load() && driver->shouldRun.load()) driver->Stop();
    sup.runLoop();
  }
  status.SetPhase(StatusReporter::Phase::Stopping);
  sup.stopSequence();
  status.Finish(tutil::Code(exitCode));
  return tutil::Code(exitCode);
}

}  // namespace

int WorkerMain(int argc, char** argv) {
  LimitAllocatorArenas();
  if (!appidentity::InitializeAppIdentity()) return tutil::Code(tutil::ExitStatus::IdentityMissing);
  // No catch here: an exception that leaves the main routine reaches std::terminate before
  // unwinding, and the handler logs the stack where it was thrown (handldCrashMain).
  InstallMainExceptionHandler(&gExitCodeHolder);
  return RunWorker(argc, argv);
}

}  // namespace zsw
