#include "zsw/startup.hpp"

#include <cstdlib>

#include "appidentity/build_settings.hpp"

namespace zsw {

std::string ResolveDataDir(const std::string& pd, const std::string& platform) {
  if (!pd.empty()) {
    std::string out = pd;
    for (char& c : out)
      if (c == '\\') c = '/';
    return out;
  }
  // These defaults are relative, so the result depends on the working directory of the process.
  if (platform == "axis") return "./localdata";
  if (platform == "hikvision") return "..";
  if (platform == "dahua" || platform == "sast") return "./pd";
  return "../../pd";
}

Endpoints ChooseEndpoints(const std::string& buildType, const std::string& platform) {
  Endpoints e;
  using namespace buildsettings;
  if (buildType == "dev") {
    e.api = std::string("https://") + kApiHostDev;
    e.streams = std::string("https://") + kStreamsHostDev;
    e.updateCheckIntervalMinutes = 1;
  } else if (buildType == "local") {
    if (platform == "sast") {
      e.api = std::string("https://") + kApiHostDev + ":44388";
      e.streams = std::string("https://") + kStreamsHostDev + ":44399";
    } else {
      e.api = std::string("https://") + kApiHostLocal;
      e.streams = std::string("https://") + kApiHostLocal + ":44377";
    }
    e.updateCheckIntervalMinutes = 1;
  } else {
    // Any build type other than dev and local lands here and keeps the default interval of 5
    // minutes.
    e.api = std::string("https://") + kApiHostProd;
    e.streams = std::string("https://") + kStreamsHostProd;
  }
  // Read last, so the environment wins over every branch above.
  if (const char* v = std::getenv("ZS_API_URL"); v != nullptr && *v != '\0') e.api = v;
  if (const char* v = std::getenv("ZS_STREAMS_URL"); v != nullptr && *v != '\0') e.streams = v;
  return e;
}

}  // namespace zsw
