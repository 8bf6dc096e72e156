// What the device tells the service about itself with its exchanges: the host information (the
// network fields refreshed before each provisioning query and ping), the provisioning evidence
// (found once per run), and the initialisation error sent with every ping. The query task writes
// them; start-up reads the host information. One lock guards them all.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "tutil/thread_annotations.hpp"
#include "zddriver/netident.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

class DeviceReport {
 public:
  DeviceReport() = default;
  DeviceReport(const DeviceReport&) = delete;
  DeviceReport& operator=(const DeviceReport&) = delete;

  // A copy of the host information as last sent (or as start-up found it).
  zindorapisv2::HostDeviceInfo HostInfo() const ZS_EXCLUDES(mu_);
  // The host information with the network fields of net, for a provisioning query (the properties
  // stay as the last ping sent them).
  zindorapisv2::HostDeviceInfo HostInfoForProvisioning(const NetIdentity& net) ZS_EXCLUDES(mu_);
  // The host information with the network fields of net and the properties (the initialisation
  // error), for a ping.
  zindorapisv2::HostDeviceInfo HostInfoForPing(const NetIdentity& net) ZS_EXCLUDES(mu_);

  // Whether the provisioning evidence of this run was found.
  bool HasProvisionEvidence() const ZS_EXCLUDES(mu_);
  // Keeps the evidence found (none: none found; the next query looks again).
  void SetProvisionEvidence(std::optional<zindorapisv2::DeviceProvisionEvidence> evidence) ZS_EXCLUDES(mu_);
  // The evidence to send, with the pairing token of the service's last answer (empty evidence when
  // none was found).
  zindorapisv2::DeviceProvisionEvidence ProvisionEvidence(const std::optional<std::string>& pairToken) ZS_EXCLUDES(mu_);

  // The initialisation error text (empty: none) and whether only a new version can mend it.
  std::string InitError() const ZS_EXCLUDES(mu_);
  bool InitErrorCritical() const ZS_EXCLUDES(mu_);

 private:
  void SetNetwork(const NetIdentity& net) ZS_REQUIRES(mu_);

  mutable std::mutex mu_;
  zindorapisv2::HostDeviceInfo hostInfo_ ZS_GUARDED_BY(mu_);
  std::optional<zindorapisv2::DeviceProvisionEvidence> evidence_ ZS_GUARDED_BY(mu_);
  std::string initError_ ZS_GUARDED_BY(mu_);
  bool initErrorCritical_ ZS_GUARDED_BY(mu_) = false;
};

}  // namespace zddriver
