// The worker's process-wide values (zsw::G()) for one test: on construction the values a fresh
// program starts with (whatever an earlier test left), on destruction the values from before.
// A fixture holds one as its first member and sets only what its tests need; no hand resets.
#pragma once

#include <memory>
#include <mutex>

#include "settings/globals.hpp"

namespace testsupport {

class ScopedGlobals {
 public:
  ScopedGlobals() : saved_(std::make_unique<zsw::Globals>()) {
    Copy(zsw::G(), *saved_);
    const zsw::Globals fresh;
    Copy(fresh, zsw::G());
  }
  ~ScopedGlobals() { Copy(*saved_, zsw::G()); }
  ScopedGlobals(const ScopedGlobals&) = delete;
  ScopedGlobals& operator=(const ScopedGlobals&) = delete;

 private:
  // Every value of zsw::Globals (its mutex is not a value); a field added there belongs here.
  static void Copy(const zsw::Globals& from, zsw::Globals& to) {
    to.options = from.options;
    to.dataDir = from.dataDir;
    to.configDir = from.configDir;
    to.logsDir = from.logsDir;
    to.versionConfigPath = from.versionConfigPath;
    to.apiBaseURL = from.apiBaseURL;
    to.streamsBaseURL = from.streamsBaseURL;
    to.updateCheckIntervalMinutes = from.updateCheckIntervalMinutes;
    to.workerStartedAt = from.workerStartedAt;
    to.workerStartedMono = from.workerStartedMono;
    to.stopRequested.store(from.stopRequested.load());
    {
      std::lock_guard lk(to.updateMu);
      to.lastUpdateCheckAt = from.lastUpdateCheckAt;
      to.storedLastUpdateCheckAt = from.storedLastUpdateCheckAt;
    }
    to.versionConfigMissing.store(from.versionConfigMissing.load());
    to.rebootRequestedAt.store(from.rebootRequestedAt.load());
    to.appRestartRequestedAt.store(from.appRestartRequestedAt.load());
    to.memLogText = from.memLogText;
    to.zsConfigWriteSoonMinutes = from.zsConfigWriteSoonMinutes;
    to.zsConfigWriteHourlyMinutes = from.zsConfigWriteHourlyMinutes;
  }

  std::unique_ptr<zsw::Globals> saved_;
};

}  // namespace testsupport
