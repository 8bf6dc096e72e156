// Loading the station file, identity changes and writing the file back.
#include <string>

#include "tutil/base64.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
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

}  // namespace

void DeviceLifetimeState::OnInitializeConfig() {
  offline.SetAllowed(true);
  ZSConfig loaded;
  const std::string& path = store.ConfigPath();
  auto text = tutil::ReadFile(path);
  if (!text) {
    tutil::Logf("Missing %s, %s", path, text.error());
  } else {
    auto [cfg, err] = DecodeZSConfig(*text);
    loaded = std::move(cfg);
    if (err) {
      // The file holds the device token: only its length is logged, never its text (also not
      // the piece of it that a parser error quotes).
      std::string why = err->What();
      if (auto cut = why.find("; last read"); cut != std::string::npos) why.erase(cut);
      tutil::LogErrorf("Error parsing %s, %s, value: %s", path, why, "<" + std::to_string(text->size()) + " bytes>");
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

  conn.RestoreLastPingAt(loaded.LastPingAt);
  offline.Restore(std::move(loaded.OfflineConfig));
  loaded.OfflineConfig.reset();  // the cache keeps the one copy
  store.Restore(std::move(loaded));

  DeviceIdentity identity;
  if (std::optional<DeviceIdentity> migrated = store.TakeOldLayoutIdentity()) {
    tutil::Logln("Migrating zs.config");
    identity = *migrated;
    OnSetIdentity(identity, false);
  }

  if (std::optional<std::string> encoded = store.EncodedIdentity()) {
    auto bytes = tutil::Base64Decode(*encoded);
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
  auto [write, now] = store.ApplyIdentity(identity, loading);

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
  store.StampAndWrite(write, conn, offline);
}

void DeviceLifetimeState::WriteZSConfig() { store.Write(conn, offline); }

}  // namespace zddriver
