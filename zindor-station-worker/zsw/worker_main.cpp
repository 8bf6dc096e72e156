#include "zsw/worker_main.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "appidentity/appidentity.hpp"
#include "appidentity/option_help.hpp"
#include "settings/worker_settings.hpp"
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

// Set by the signal handler; from then on start-up runs no further step and ends with the stop
// sequence (the handler may run before the driver exists or is started).
std::atomic<bool> gStopRequested{false};

// The worker's settings: the options, the data folders, the endpoints and the start time.
settings::WorkerSettings MakeSettings(const Options& opts) {
  settings::WorkerSettings s;
  s.options = opts;
  s.SetDataDir(ResolveDataDir(opts.PD, appidentity::GetAppPlatform()));
  Endpoints e = ChooseEndpoints(appidentity::AppBuildType(), appidentity::GetAppPlatform());
  s.apiBaseURL = e.api;
  s.streamsBaseURL = e.streams;
  s.updateCheckIntervalMinutes = e.updateCheckIntervalMinutes;
  s.workerStartedAt = tutil::Now();
  s.workerStartedMono = tutil::MonoNow();
  return s;
}

// Start-up steps 6 to 11: the driver, the "Started" line, the network identity.
zddriver::DeviceLifetimeState* InitDevice(const std::vector<std::string>& args, const settings::WorkerSettings& s,
                                          std::function<std::string()> memLogText) {
  auto* driver = zddriver::NewZS(s);
  driver->memLogText = std::move(memLogText);
  zddriver::SetDriver(driver);

  tutil::Logf("%s, %s, Started. '%s'", appidentity::AppProcessName(), appidentity::GetAppPackageName(),
              MaskedArgsText(args));

  // The REST transport and the update download verify certificates against the trust store with
  // a 30 s TLS handshake limit (the transport's own settings). Update archives are checked against
  // the build's signing key; say once whether that check is on.
  update::LogUpdateVerificationMode();

  zddriver::NetIdentity net = zddriver::refreshNetIdentity(appidentity::AppPlatform_IsAxis());
  tutil::Logf("IP: %s, Host: %s", net.outboundIP, net.hostname);
  const zindorapisv2::HostDeviceInfo hdi = driver->report.HostInfo();
  if (hdi.ProductName && !hdi.ProductName->empty())
    tutil::Logf("DeviceName: %s, DeviceFirmware %s", *hdi.ProductName, hdi.FirmwareVersion.value_or(""));
  return driver;
}

// Process set-up: hang up with the parent, remove a runner backup left by its upgrade and what
// installs killed half-way left in the update folders.
void configureZSWProcess(const settings::WorkerSettings& s) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGHUP);
  (void)tutil::RemoveFile("../../zindorstation.bak");
  update::RemoveStaleUpdateTemporaries(appidentity::GetAppPlatform(), s.workerStartedAt);
}

Supervisor* gSupervisor = nullptr;  // holds the exit-code holder once the driver exists
const tutil::ExitStatus* gExitCodeHolder = nullptr;  // &gSupervisor->exitCode once it exists

int RunWorker(int argc, char** argv) {
  std::function<std::string()> memLogText = SetupWorkerLogging(appidentity::GetAppPlatform() == "hikvision");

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
  // Termination signals are routed before any thread starts or any update check runs, so a stop
  // right after start-up ends the worker in order (status 0) instead of by the default action.
  tutil::AttachSignals(appidentity::AppProcessName(), [] {
    gStopRequested.store(true);
    if (auto* d = zddriver::Driver(); d != nullptr) {
      d->update.stopRequest->Fire();  // an update check or download under way ends at once
      if (d->run.ShouldRun()) d->Stop();
    }
    tutil::Logln("Stopping worker on request..");
  });
  appidentity::SetPlatformOption(opts.Platform);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);

  const settings::WorkerSettings s = MakeSettings(opts);
  zddriver::DeviceLifetimeState* driver = InitDevice(args, s, std::move(memLogText));
  (void)update::validateVersionConfig(driver->update, appidentity::AppVersion(), std::nullopt);
  static StatusReporter status{*driver};
  status.Start();

  static Supervisor sup{*driver, DefaultSupervisionHooks(*driver)};
  gSupervisor = &sup;
  gExitCodeHolder = &sup.exitCode;
  InstallCrashHandlers(&sup.exitCode);
  tutil::ExitStatus& exitCode = sup.exitCode;

  bool stopNow = gStopRequested.load();
  if (!stopNow && driver->report.InitErrorCritical()) {
    exitCode = tutil::ExitStatus::DeviceInitError;
    tutil::LogErrorln("Init error, forcing update check..");
    ForcedUpdateAttempt(*driver);
    stopNow = true;
  }
  if (!stopNow && !gStopRequested.load() && !driver->update.VersionConfigMissing()) {
    if (tutil::Minutes(zddriver::Device_TimeSince(driver->update.StoredLastCheckAt())) > 20.0) {
      tutil::Logln("Late update check detected, forcing update check..");
      // A quick update is installed before the driver starts; a slow one goes on beside it.
      sup.updateBeside = StartUpdateBeside([driver] { ForcedUpdateAttempt(*driver); });
      if (driver->update.installedUpdate.load()) stopNow = true;
    }
  }
  if (!stopNow && !gStopRequested.load()) {
    configureZSWProcess(s);
    driver->OnInitializeConfig();
    if (opts.TestFrame) {
      RunTestFrameMode();
      status.Finish(tutil::Code(exitCode));
      return tutil::Code(exitCode);
    }
    driver->Start();
    status.SetPhase(StatusReporter::Phase::Running);
    // A stop that came while the driver was starting found it not yet running.
    if (gStopRequested.load() && driver->run.ShouldRun()) driver->Stop();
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
