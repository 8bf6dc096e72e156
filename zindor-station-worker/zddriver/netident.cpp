/*
 * Refreshes the network information before copying it, so the returned value reflects the latest
 * check.
 */
#include "zddriver/netident.hpp"

#include "tutil/netinfo.hpp"

namespace zddriver {

NetIdentity refreshNetIdentity(bool macFromHostName) {
  tutil::ValidateNetworkInfo(macFromHostName);
  tutil::NetworkIdentity n = tutil::GetNetworkIdentity();
  return NetIdentity{n.outboundIP, n.hostName, n.primaryMac, n.macList};
}

}  // namespace zddriver
