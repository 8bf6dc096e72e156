#include "zddriver/held_secrets.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "tutil/base64.hpp"
#include "tutil/excerpt.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

namespace {

void add(std::vector<std::string>& out, const OptText& v) {
  if (v && !v->empty()) out.push_back(*v);
}

// The passwords of a configuration: the device's admin password and each camera's password (also
// as the basic authentication value that carries it).
void addConfigPasswords(std::vector<std::string>& out, const zindorapisv2::ZindorStationConfig& cfg) {
  if (cfg.Device) add(out, cfg.Device->AdminPassword);
  if (!cfg.Cameras) return;
  for (const auto& cam : *cfg.Cameras) {
    if (!cam.SourceConfig || !cam.SourceConfig->NetworkPassword) continue;
    const auto& src = *cam.SourceConfig;
    add(out, src.NetworkPassword);
    out.push_back(tutil::Base64Encode(src.NetworkUsername.value_or("") + ":" + *src.NetworkPassword));
  }
}

}  // namespace

void RememberHeldSecrets(DeviceLifetimeState& driver) {
  std::vector<std::string> held;
  const DeviceIdentity id = driver.store.Identity();
  add(held, id.ZDToken);
  add(held, id.ZDTokenLost);
  if (PingResponsePtr ping = driver.answers.StablePing(); ping && ping->Device && ping->Device->Config)
    addConfigPasswords(held, *ping->Device->Config);
  // The offline cache of the station file holds a configuration too.
  if (auto cached = driver.offline.CachedPing(); cached && cached->Device && cached->Device->Config)
    addConfigPasswords(held, *cached->Device->Config);
  tutil::SetHeldSecrets("device driver", std::move(held));
}

}  // namespace zddriver
