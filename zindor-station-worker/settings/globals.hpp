// Process-wide values of the worker, fixed during start-up (read-only afterwards unless a comment
// says otherwise). Start-up fills them; every other module reads them from here.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "tutil/station_options.hpp"
#include "tutil/time.hpp"

namespace zsw {

// Parsed command line (the options of both programs: tutil/station_options.hpp).
using Options = tutil::StationOptions;

struct Globals {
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

  // Set by the signal handler; from then on start-up runs no further step and ends with the stop
  // sequence (the handler may run before the driver exists or is started).
  std::atomic<bool> stopRequested{false};

  // Written by the update check and the supervision loop (main thread, and the crash path, which
  // only tries it: a faulting frame may hold it).
  std::timed_mutex updateMu;
  tutil::MonoTime lastUpdateCheckAt;     // last update check of this process (its period)
  tutil::Time storedLastUpdateCheckAt;   // the value kept in the version directive
  std::atomic<bool> versionConfigMissing{false};

  // Requests taken over from the ping answer (query task) and answered by the supervision loop
  // (main thread); zero when none.
  std::atomic<tutil::Time> rebootRequestedAt{tutil::Time{}};
  std::atomic<tutil::Time> appRestartRequestedAt{tutil::Time{}};

  // Text of the memory log; empty function until the memory log exists.
  std::function<std::string()> memLogText;

  // Thresholds of the query loop's station-file writes (minutes).
  double zsConfigWriteSoonMinutes = 1.0;
  double zsConfigWriteHourlyMinutes = 60.0;
};

Globals& G();

}  // namespace zsw
