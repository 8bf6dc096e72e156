// The network identity as the query task uses it: refreshed before every provisioning query and
// ping, then read as one value.
#pragma once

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

}  // namespace zddriver
