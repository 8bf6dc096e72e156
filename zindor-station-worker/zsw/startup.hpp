// Start-up values of the worker derived from the build and the command line.
#pragma once

#include <string>

namespace zsw {

// Data directory: --pd with "\" replaced by "/", else the platform's default.
std::string ResolveDataDir(const std::string& pd, const std::string& platform);

struct Endpoints {
  std::string api;
  std::string streams;
  double updateCheckIntervalMinutes = 5;
};
// Endpoints by build type and platform; ZS_API_URL and ZS_STREAMS_URL (when set and not empty)
// replace the chosen base URLs.
Endpoints ChooseEndpoints(const std::string& buildType, const std::string& platform);

}  // namespace zsw
