#include "settings/worker_settings.hpp"

#include "tutil/files.hpp"

namespace settings {

void WorkerSettings::SetDataDir(const std::string& dir) {
  dataDir = dir;
  configDir = tutil::JoinPath(dir, "config");
  logsDir = tutil::JoinPath(dir, "logs");
  versionConfigPath = tutil::JoinPath(configDir, "zs.version.config");
}

}  // namespace settings
