#include "zddriver/device_report.hpp"

#include <utility>

#include "zindor-apis-v2/models/json.hpp"

namespace zddriver {

zindorapisv2::HostDeviceInfo DeviceReport::HostInfo() const {
  std::lock_guard lk(mu_);
  return hostInfo_;
}

void DeviceReport::SetNetwork(const NetIdentity& net) {
  hostInfo_.OutboundIPv4 = net.outboundIP;
  hostInfo_.Hostname = net.hostname;
  hostInfo_.MACAddresses = net.macList;
}

zindorapisv2::HostDeviceInfo DeviceReport::HostInfoForProvisioning(const NetIdentity& net) {
  std::lock_guard lk(mu_);
  SetNetwork(net);
  return hostInfo_;
}

zindorapisv2::HostDeviceInfo DeviceReport::HostInfoForPing(const NetIdentity& net) {
  std::lock_guard lk(mu_);
  SetNetwork(net);
  zindorapisv2::HostDeviceInfoProperties props;
  props.DeviceInitError = initError_;
  hostInfo_.Properties = zindorapisv2::EncodeJSON(props);
  return hostInfo_;
}

bool DeviceReport::HasProvisionEvidence() const {
  std::lock_guard lk(mu_);
  return evidence_.has_value();
}

void DeviceReport::SetProvisionEvidence(std::optional<zindorapisv2::DeviceProvisionEvidence> evidence) {
  std::lock_guard lk(mu_);
  evidence_ = std::move(evidence);
}

zindorapisv2::DeviceProvisionEvidence DeviceReport::ProvisionEvidence(const std::optional<std::string>& pairToken) {
  std::lock_guard lk(mu_);
  if (!evidence_) return zindorapisv2::DeviceProvisionEvidence{};
  evidence_->PairToken = pairToken;
  return *evidence_;
}

std::string DeviceReport::InitError() const {
  std::lock_guard lk(mu_);
  return initError_;
}

bool DeviceReport::InitErrorCritical() const {
  std::lock_guard lk(mu_);
  return initErrorCritical_;
}

}  // namespace zddriver
