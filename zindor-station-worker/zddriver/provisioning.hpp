// Provisioning and pairing: one cycle of the query loop for a device without an identity, and
// the per-platform rules for the name, description and evidence it sends.
#pragma once

#include <optional>
#include <string>

#include "zddriver/device_lifetime_state.hpp"

namespace zddriver {

// The primary MAC without ":" in lower case (b827eb010203).
std::string provisionMacKey(const std::string& primaryMac);

// Name suggested to the service: "hikvision-" + MAC key on "hikvision" (host name without a MAC),
// "azena-" + MAC key on "sast" when the host name is "localhost" and there is a MAC, else the
// host name.
std::string provisionDeviceName(const std::string& platform, const std::string& hostname,
                                const std::string& primaryMac);

// "Axis " / "Hikvision " + product name on those platforms when a product name is known.
std::optional<std::string> provisionDeviceDescription(const std::string& platform,
                                                      const std::optional<std::string>& productName);

struct EvidenceOutcome {
  std::optional<zindorapisv2::DeviceProvisionEvidence> evidence;  // none when no ID was found
  std::optional<std::string> logLine;                            // the line to log in that case
};
// Evidence of the device's hardware identity. hostnameErr: the error of reading the host name,
// when it could not be read.
EvidenceOutcome buildProvisionEvidence(const std::string& platform, const std::string& hostname,
                                       const std::optional<std::string>& hostnameErr,
                                       const std::string& primaryMac, const std::string& macList);

// One provisioning cycle (query loop thread).
void DoNotProvisionedDeviceQuery(DeviceLifetimeState& driver);

}  // namespace zddriver
