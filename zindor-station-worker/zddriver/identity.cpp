// Loading the station file, identity changes and writing the file back.
#include <string>

#include "appidentity/appidentity.hpp"
#include "tutil/base64.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/held_secrets.hpp"
#include "zddriver/service_calls.hpp"

namespace zddriver {

namespace {

// The text after the last "//" (the address without its scheme).
std::string WithoutScheme(const std::string& url) {
  auto p = url.rfind("//");
  return p == std::string::npos ? url : url.substr(p + 2);
}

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

void DeviceLifetimeState::OnInitializeConfig() {
  offline.SetAllowed(true);
  ZSConfig loaded;
  auto text = tutil::ReadFile(zsConfigPath);
  if (!text) {
    tutil::Logf("Missing %s, %s", zsConfigPath, text.error());
  } else {
    auto [cfg, err] = DecodeZSConfig(*text);
    loaded = std::move(cfg);
    if (err) {
      // The file holds the device token: only its length is logged, never its text (also not
      // the piece of it that a parser error quotes).
      std::string why = err->What();
      if (auto cut = why.find("; last read"); cut != std::string::npos) why.erase(cut);
      tutil::LogErrorf("Error parsing %s, %s, value: %s", zsConfigPath, why, "<" + std::to_string(text->size()) + " bytes>");
    } else if (!loaded.ProvisionedAt) {
      loaded.ProvisionedAt = loaded.DeployedAt;
    }
  }

  const std::string& api = settings.apiBaseURL;
  tutil::Logf("Talking to %s and %s, %s", WithoutScheme(api), WithoutScheme(settings.streamsBaseURL),
              "*** Allow these hosts or IPs in any firewall (connecting to TLS port 443) ***");

  clients.SetDevice(newDeviceClient(api, std::nullopt));
  clients.SetDeviceWithAuth(newDeviceClient(api, std::nullopt));
  clients.SetDeviceWithLostIdentity(newDeviceClient(api, std::nullopt));
  clients.SetFeedWithAuth(newFeedClient(api, std::nullopt));
  channels.Replace({});

  bool hadOldToken = loaded.ZDToken.has_value();
  DeviceIdentity identity;
  {
    std::lock_guard lk(configLock);
    conn.RestoreLastPingAt(loaded.LastPingAt);
    offline.Restore(std::move(loaded.OfflineConfig));
    loaded.OfflineConfig.reset();  // the cache keeps the one copy
    config = std::move(loaded);
  }

  if (hadOldToken) {
    tutil::Logln("Migrating zs.config");
    identity.ZDID = config.ZDID;
    identity.ZDToken = MigratedToken(*config.ZDToken);
    identity.ProvisionedAt = config.ProvisionedAt;
    {
      std::lock_guard lk(configLock);
      config.ZDToken.reset();
    }
    OnSetIdentity(identity, false);
  }

  if (config.DeviceIdentityAsString) {
    auto bytes = tutil::Base64Decode(*config.DeviceIdentityAsString);
    if (!bytes) {
      tutil::LogErrorln("Error decoding ZDPD,", bytes.error());
      return;
    }
    auto st = zindorapisv2::DecodeJSONInto(*bytes, identity);
    if (!st) {
      tutil::LogErrorln("Error parsing zdpd,", st.error());
    } else {
      if (identity.ZDID) tutil::Logln("ZDID: ", *identity.ZDID);
      if (identity.ProvisionedAt) tutil::Logln("ProvisionedAt: ", *identity.ProvisionedAt);
    }
    if (identity.ZDToken) identity.ZDToken = StripAccessTokenPrefix(*identity.ZDToken);
    OnSetIdentity(identity, true);
  }
}

void DeviceLifetimeState::OnSetIdentity(const std::optional<DeviceIdentity>& identity, bool loading) {
  bool write = false;
  DeviceIdentity now;
  {
    std::lock_guard lk(configLock);
    if (identity) {
      if (config.SetIdentity(*identity) && !loading) write = true;
    } else if (config.DeviceIdentity.IsProvisioned()) {
      auto& cur = config.DeviceIdentity;
      cur.ZDIDLost = cur.ZDID;
      cur.ZDTokenLost = cur.ZDToken;
      cur.ProvisionedAtLost = cur.ProvisionedAt;
      cur.ZDID.reset();
      cur.ZDToken.reset();
      cur.ProvisionedAt.reset();
      cur.ZDPairKey.reset();
      config.ZDID.reset();
      write = true;
    }
    now = config.DeviceIdentity;
  }

  const std::string& base = settings.apiBaseURL;
  if (now.IsProvisioned()) {
    clients.SetFeedWithAuth(newFeedClient(base, now));
    clients.SetDeviceWithAuth(newDeviceClient(base, now));
  } else {
    clients.SetFeedWithAuth(newFeedClient(base, std::nullopt));
    clients.SetDeviceWithAuth(newDeviceClient(base, std::nullopt));
  }
  if (now.HasLostIdentity()) {
    clients.SetDeviceWithLostIdentity(newDeviceClient(base, now.GetLostIdentity()));
  } else {
    clients.SetDeviceWithLostIdentity(newDeviceClient(base, std::nullopt));
  }
  RememberHeldSecrets(*this);

  std::lock_guard lk(configLock);
  if (!config.ProvisionedAt) {
    config.ProvisionedAt = tutil::FormatRFC3339Nano(Device_GetNowTimeUTC());
    tutil::Logln("New deployment, InsId: ", *config.ProvisionedAt);
    write = true;
  }
  if (!config.Version || *config.Version != appidentity::AppVersion()) {
    config.Version = appidentity::AppVersion();
    tutil::Logln("New config version.");
    write = true;
  }
  if (write) writeZSConfigLocked();
}

void DeviceLifetimeState::WriteZSConfig() {
  std::lock_guard lk(configLock);
  writeZSConfigLocked();
}

void DeviceLifetimeState::writeZSConfigLocked() {
  config.DeviceIdentityAsString = tutil::Base64Encode(zindorapisv2::EncodeJSON(config.DeviceIdentity));
  config.LastPingAt = conn.LastPingAt();
  config.OfflineConfig = offline.Snapshot();
  const std::string text = EncodeZSConfig(config);
  config.OfflineConfig.reset();  // the cache keeps the one copy
  tutil::Status st = tutil::MkdirAll(tutil::DirName(zsConfigPath), 0777);
  // The file holds the device token: owner-only, and never seen half-written.
  if (st) st = tutil::WriteFileAtomic(zsConfigPath, text, 0600);
  if (!st) {
    tutil::LogErrorf("Error writing %s, %s", zsConfigPath, st.error());
    return;
  }
  zsConfigUpdatedAt.store(Device_GetNowMono());
}

}  // namespace zddriver
