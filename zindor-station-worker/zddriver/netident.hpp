// The network identity as the query task uses it: refreshed before every provisioning query and
// ping, then read as one value.
#pragma once

#include <optional>
#include <string>

namespace zddriver {

struct NetIdentity {
  std::string outboundIP;
  std::string hostname;
  std::string primaryMac;
  std::string macList;  // all MAC addresses joined with ",", or on "axis" the host-name suffix
};

// ValidateNetworkInfo(macFromHostName), then the current values.
NetIdentity refreshNetIdentity(bool macFromHostName);

// Tests: a fixed identity instead of the probe (nullopt restores the probe).
void SetNetIdentityForTest(std::optional<NetIdentity> id);

}  // namespace zddriver
