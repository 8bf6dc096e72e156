// Runner supervision: which worker version to run, its command line, and starting programs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zsr/options.hpp"
#include "zsr/service_notify.hpp"

namespace zsr {

// Process-wide values of the runner, fixed at start-up.
struct RunnerState {
  Options options;
  std::vector<std::string> args;  // command-line arguments after the program name
  std::string dataDir;            // --pd ("\\" -> "/"), else "./pd" ("./localdata" on axis)
  std::string configDir;
  std::string logsDir;
  std::string versionConfigPath;
  std::atomic<pid_t> currentChild{-1};  // the worker being waited for, read by the signal thread
  std::atomic<bool> stopRequested{false};  // set by the signal handler: no further worker starts
  ServiceNotifier notifier;                // the service manager (systemd), when one listens
  bool readySent = false;                  // READY=1 went out (main thread only)
  bool notifyFailed = false;               // a failed notification was logged (main thread only)
};

RunnerState& R();

// Fills the paths of R() from its options.
void ComputePaths(RunnerState& r);

// The worker version named by the version directive, or none.
std::optional<std::string> ReadVersionConfig(const std::string& path);

// A path as seen from a version directory, two levels below the installation directory.
std::string ConditionPathForZsw(const std::string& path);

// What the option named by FilterArgs' `drop` is: a text option ("--pd DIR") or a flag.
enum class OptionKind { Text, Flag };

// Every argument that contains `drop` removed, then `extra` appended. For a text option, the
// separate value that the parser took from the argument after `drop` itself goes too.
std::vector<std::string> FilterArgs(const std::vector<std::string>& args, const std::string& drop,
                                    const std::vector<std::string>& extra, OptionKind kind = OptionKind::Text);

// The worker's command line: the runner's arguments without those containing "--pd" (and the
// value of a separate "--pd DIR"), then
// "--pd=<data dir from the version directory>" and "--zsrversion=<runner version>".
std::vector<std::string> WorkerArgs(const std::vector<std::string>& runnerArgs, const std::string& dataDir);

// "v/" folder name of a version: dots replaced by "_".
std::string VersionDirName(const std::string& version);

// The current UTC time as "2026_12_19_03_15_51.123456789__0000_UTC".
std::string TimeStampText();

// "[a b c]"
std::string ArgListText(const std::vector<std::string>& args);

// Sends a state to the service manager; the first failure is logged, later ones are not.
void NotifyServiceManager(std::string_view state);

// Starts program in directory with args, copies each complete output line into the log and
// waits. The exit status, or WorkerNotRun (-1) when it could not be started or was ended by a
// signal. Once the child runs the service manager hears READY=1 (the first time), and while it
// runs WATCHDOG=1 at the notifier's interval.
int RunCommandAndWait(const std::string& program, const std::string& directory, const std::vector<std::string>& args);

// Starts program in directory without waiting and without its output. True when it started.
bool RunCommandAndForget(const std::string& program, const std::string& directory,
                         const std::vector<std::string>& args);

}  // namespace zsr
