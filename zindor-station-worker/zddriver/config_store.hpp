// The station file's store: the record of zs.config and the identity it carries (under one lock),
// the paths below the data directory, the time of the last successful write, and the service times
// of the reboot and restart requests taken over (kept in zs.requests). The query task changes the
// record; other tasks read copies through the accessors. The paths are set once, before any task
// starts, and never change.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tutil/thread_annotations.hpp"
#include "tutil/time.hpp"
#include "zddriver/zsconfig.hpp"

namespace zddriver {

class OfflineCache;
class ServiceConnection;

// The service's times of the reboot and restart requests last taken over (none: none taken).
struct ServiceRequestTimes {
  std::optional<tutil::Time> reboot;
  std::optional<tutil::Time> restart;
  bool operator==(const ServiceRequestTimes&) const = default;
};

class ConfigStore {
 public:
  ConfigStore() = default;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Sets the paths below dataDir and creates the folders of the file and of the content (0777).
  // Before it, every path is empty (nothing is read or written; the requests are not kept).
  void SetDataDir(const std::string& dataDir);
  const std::string& ConfigPath() const { return configPath_; }                  // <data>/config/zs.config
  const std::string& PersistContentPath() const { return persistContentPath_; }  // <data>/content
  const std::string& BufferContentPath() const { return bufferContentPath_; }    // <data>/contentbuffer
  const std::string& RequestsPath() const { return requestsPath_; }              // <data>/config/zs.requests

  // Copies for readers of any task.
  DeviceIdentity Identity() const ZS_EXCLUDES(mu_);
  bool IsProvisioned() const ZS_EXCLUDES(mu_);
  std::optional<std::string> ZDID() const ZS_EXCLUDES(mu_);             // top-level zdId of the station file
  std::optional<std::string> EncodedIdentity() const ZS_EXCLUDES(mu_);  // "zdPd" as loaded

  // Replaces the whole record (the file as loaded; its offline cache is kept by the cache).
  void Restore(ZSConfig loaded) ZS_EXCLUDES(mu_);
  // The identity of the older layout ("zdToken" at the top): removed from the record and given
  // back as an identity (zdId, the token without its "access_token=" wrapping, provisionedAt);
  // none when the record is not of that layout.
  std::optional<DeviceIdentity> TakeOldLayoutIdentity() ZS_EXCLUDES(mu_);
  // Takes over an identity, or (none) keeps the current one as the lost identity. Gives whether
  // the file must be written (never for an identity taken over while loading) and the identity
  // now held.
  std::pair<bool, DeviceIdentity> ApplyIdentity(const std::optional<DeviceIdentity>& identity, bool loading)
      ZS_EXCLUDES(mu_);
  // Stamps the installation time (when none) and this program's version into the record; writes
  // the file when either changed or when mustWrite.
  void StampAndWrite(bool mustWrite, const ServiceConnection& conn, const OfflineCache& offline) ZS_EXCLUDES(mu_);
  // Writes the file: the record with the identity encoded into "zdPd", the last ping of conn and a
  // copy of the offline cache.
  void Write(const ServiceConnection& conn, const OfflineCache& offline) ZS_EXCLUDES(mu_);
  // The last successful write of the file (unset: none in this run).
  tutil::MonoTime WrittenAt() const { return writtenAt_.load(); }

  ServiceRequestTimes ServiceRequests() const ZS_EXCLUDES(mu_);
  void SetServiceRequests(const ServiceRequestTimes& times) ZS_EXCLUDES(mu_);

 private:
  void WriteLocked(const ServiceConnection& conn, const OfflineCache& offline) ZS_REQUIRES(mu_);

  std::string configPath_;
  std::string persistContentPath_;
  std::string bufferContentPath_;
  std::string requestsPath_;

  mutable std::mutex mu_;
  ZSConfig record_ ZS_GUARDED_BY(mu_);
  ServiceRequestTimes serviceRequests_ ZS_GUARDED_BY(mu_);
  std::atomic<tutil::MonoTime> writtenAt_{tutil::MonoTime{}};
};

}  // namespace zddriver
