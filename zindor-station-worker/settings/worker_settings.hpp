// The worker's settings: what start-up learns from the command line, the build and the clock
// before anything runs. Start-up builds one value and hands a copy to each part it builds (the
// driver and the update); nobody changes it afterwards, so it needs no lock.
#pragma once

#include <string>

#include "tutil/station_options.hpp"
#include "tutil/time.hpp"

namespace settings {

// Parsed command line (the options of both programs: tutil/station_options.hpp).
using Options = tutil::StationOptions;

struct WorkerSettings {
  Options options;

  std::string dataDir;            // --pd, else per platform
  std::string configDir;          // dataDir + "/config"
  std::string logsDir;            // dataDir + "/logs"
  std::string versionConfigPath;  // configDir + "/zs.version.config"

  std::string apiBaseURL;      // prefixes every REST call and the update check
  std::string streamsBaseURL;  // the tunnel's endpoint
  double updateCheckIntervalMinutes = 5;

  tutil::Time workerStartedAt;        // wall clock: compared with the service's request times
  tutil::MonoTime workerStartedMono;  // the same moment on the monotonic clock: uptime, start-up rules

  // Sets dataDir and the folders and files below it.
  void SetDataDir(const std::string& dir);
};

}  // namespace settings
