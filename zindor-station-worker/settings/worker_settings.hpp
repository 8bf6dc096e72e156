// The worker's settings: what start-up learns from the command line, the build and the clock
// before anything runs. Start-up builds one value and hands a copy to each part it builds (the
// driver and the update); nobody changes it afterwards, so it needs no lock.
#pragma once

#include <string>

#include "tutil/time.hpp"

namespace settings {

// Parsed command line (option names are the lower-cased field names).
struct Options {
  std::string Config;
  std::string PD;
  std::string Platform;
  bool NU = false;
  bool UpgradeZsr = false;
  std::string ZsrVersion;
  bool NoRespawn = false;
  bool Log = false;
  bool TestFrame = false;
  bool DisableDeviceReboot = false;
  std::string LocalHttpCreds;
  // Print the worker's state, or the version, and exit (nothing is started).
  bool Status = false;
  bool Json = false;  // with Status: as JSON
  bool Version = false;
};

struct WorkerSettings {
  Options options;

  std::string dataDir;               // --pd, else per platform
  std::string configDir;             // dataDir + "/config"
  std::string logsDir;               // dataDir + "/logs"
  std::string versionConfigPath;     // configDir + "/zs.version.config"

  std::string apiBaseURL;            // prefixes every REST call and the update check
  std::string streamsBaseURL;        // the tunnel's endpoint
  double updateCheckIntervalMinutes = 5;

  tutil::Time workerStartedAt;      // wall clock: compared with the service's request times
  tutil::MonoTime workerStartedMono;  // the same moment on the monotonic clock: uptime, start-up rules

  // Sets dataDir and the folders and files below it.
  void SetDataDir(const std::string& dir);
};

}  // namespace settings
