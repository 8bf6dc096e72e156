#include "zddriver/config_store.hpp"

#include "appidentity/appidentity.hpp"
#include "tutil/base64.hpp"
#include "tutil/clock.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/offline_state.hpp"
#include "zddriver/service_connection.hpp"

namespace zddriver {

namespace {

// Token of the older layout: the part after its first "access_token=", up to the next one; the
// whole text when it holds none.
std::string MigratedToken(const std::string& old) {
  static const std::string kKey = "access_token=";
  auto first = old.find(kKey);
  if (first == std::string::npos) return old;
  auto start = first + kKey.size();
  auto next = old.find(kKey, start);
  return next == std::string::npos ? old.substr(start) : old.substr(start, next - start);
}

}  // namespace

void ConfigStore::SetDataDir(const std::string& dataDir) {
  configPath_ = tutil::JoinPath(dataDir, "/config/zs.config");
  (void)tutil::MkdirAll(tutil::DirName(configPath_), 0777);
  requestsPath_ = tutil::JoinPath(dataDir, "/config/zs.requests");
  persistContentPath_ = tutil::JoinPath(dataDir, "/content");
  (void)tutil::MkdirAll(persistContentPath_, 0777);
  bufferContentPath_ = tutil::JoinPath(dataDir, "/contentbuffer");
  (void)tutil::MkdirAll(bufferContentPath_, 0777);
}

DeviceIdentity ConfigStore::Identity() const {
  std::lock_guard lk(mu_);
  return record_.DeviceIdentity;
}

bool ConfigStore::IsProvisioned() const {
  std::lock_guard lk(mu_);
  return record_.IsProvisioned();
}

std::optional<std::string> ConfigStore::ZDID() const {
  std::lock_guard lk(mu_);
  return record_.ZDID;
}

std::optional<std::string> ConfigStore::EncodedIdentity() const {
  std::lock_guard lk(mu_);
  return record_.DeviceIdentityAsString;
}

void ConfigStore::Restore(ZSConfig loaded) {
  std::lock_guard lk(mu_);
  record_ = std::move(loaded);
}

std::optional<DeviceIdentity> ConfigStore::TakeOldLayoutIdentity() {
  std::lock_guard lk(mu_);
  if (!record_.ZDToken) return std::nullopt;
  DeviceIdentity identity;
  identity.ZDID = record_.ZDID;
  identity.ZDToken = MigratedToken(*record_.ZDToken);
  identity.ProvisionedAt = record_.ProvisionedAt;
  record_.ZDToken.reset();
  return identity;
}

std::pair<bool, DeviceIdentity> ConfigStore::ApplyIdentity(const std::optional<DeviceIdentity>& identity,
                                                           bool loading) {
  std::lock_guard lk(mu_);
  bool write = false;
  if (identity) {
    if (record_.SetIdentity(*identity) && !loading) write = true;
  } else if (record_.DeviceIdentity.IsProvisioned()) {
    auto& cur = record_.DeviceIdentity;
    cur.ZDIDLost = cur.ZDID;
    cur.ZDTokenLost = cur.ZDToken;
    cur.ProvisionedAtLost = cur.ProvisionedAt;
    cur.ZDID.reset();
    cur.ZDToken.reset();
    cur.ProvisionedAt.reset();
    cur.ZDPairKey.reset();
    record_.ZDID.reset();
    write = true;
  }
  return {write, record_.DeviceIdentity};
}

void ConfigStore::StampAndWrite(bool mustWrite, const ServiceConnection& conn, const OfflineCache& offline) {
  std::lock_guard lk(mu_);
  bool write = mustWrite;
  if (!record_.ProvisionedAt) {
    record_.ProvisionedAt = tutil::FormatRFC3339Nano(tutil::Now());
    tutil::Logln("New deployment, InsId: ", *record_.ProvisionedAt);
    write = true;
  }
  if (!record_.Version || *record_.Version != appidentity::AppVersion()) {
    record_.Version = appidentity::AppVersion();
    tutil::Logln("New config version.");
    write = true;
  }
  if (write) WriteLocked(conn, offline);
}

void ConfigStore::Write(const ServiceConnection& conn, const OfflineCache& offline) {
  std::lock_guard lk(mu_);
  WriteLocked(conn, offline);
}

void ConfigStore::WriteLocked(const ServiceConnection& conn, const OfflineCache& offline) {
  record_.DeviceIdentityAsString = tutil::Base64Encode(zindorapisv2::EncodeJSON(record_.DeviceIdentity));
  record_.LastPingAt = conn.LastPingAt();
  record_.OfflineConfig = offline.Snapshot();
  const std::string text = EncodeZSConfig(record_);
  record_.OfflineConfig.reset();  // the cache keeps the one copy
  tutil::Status st = tutil::MkdirAll(tutil::DirName(configPath_), 0777);
  // The file holds the device token: owner-only, and never seen half-written.
  if (st) st = tutil::WriteFileAtomic(configPath_, text, 0600);
  if (!st) {
    tutil::LogErrorf("Error writing %s, %s", configPath_, st.error());
    return;
  }
  writtenAt_.store(tutil::MonoNow());
}

ServiceRequestTimes ConfigStore::ServiceRequests() const {
  std::lock_guard lk(mu_);
  return serviceRequests_;
}

void ConfigStore::SetServiceRequests(const ServiceRequestTimes& times) {
  std::lock_guard lk(mu_);
  serviceRequests_ = times;
}

}  // namespace zddriver
