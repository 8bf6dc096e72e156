// The exit statuses of the worker and the runner: one set, because the worker's status is how it
// tells the runner why it stopped. The runner acts on UpdateStaged and on a worker that did not
// run (WorkerNotRun) and ends with every other worker status as its own.
#pragma once

#include <optional>
#include <ostream>

#include "tutil/cmdline.hpp"

namespace tutil {

enum class ExitStatus : int {
  // Both programs.
  Ok = 0,                  // stopped on request, --help, end of the test-frame mode, upgrade handed over
  CommandLineError = 255,  // a malformed option value
  NotRunning = 3,          // --status: no worker runs on the data folder (the LSB status convention)
  IdentityMissing = 1001,  // a build identity setting is missing (the parent sees 1001 & 0xff = 233)

  // The worker.
  ThreadCrash = 2,           // unhandled fault and no update staged
  AppRestartRequested = 10,  // the service asked for an application restart
  HeartbeatWatchdog = 11,    // the query loop started no cycle for more than 15 minutes
  UpdateStaged = 14,         // a new worker version is staged: the runner's upgrade takes over
  DeviceInitError = 15,      // critical device initialisation error, after a forced update attempt
  StopTimeout = 20,          // the driver did not stop within 35 s

  // The runner.
  StopSleepOver = 1,  // a stop signal's 30 s grace ran out before the worker ended
  WorkerNotRun = -1,  // the worker could not be started or was ended by a signal (255 for the parent)
};

constexpr int Code(ExitStatus s) { return static_cast<int>(s); }

// The status a program ends with at once after reading its command line: Ok after --help,
// CommandLineError after a malformed value; none when it goes on.
constexpr std::optional<ExitStatus> CommandLineExit(CommandLineOutcome::Kind kind) {
  switch (kind) {
    case CommandLineOutcome::Kind::Help: return ExitStatus::Ok;
    case CommandLineOutcome::Kind::Error: return ExitStatus::CommandLineError;
    case CommandLineOutcome::Kind::Run: break;
  }
  return std::nullopt;
}

// The number (test failure messages).
inline std::ostream& operator<<(std::ostream& os, ExitStatus s) { return os << Code(s); }

}  // namespace tutil
