#include "zddriver/netident.hpp"

#include <mutex>

#include "tutil/netinfo.hpp"

namespace zddriver {

namespace {
std::mutex gMu;
std::optional<NetIdentity> gTestIdentity;
}  // namespace

void SetNetIdentityForTest(std::optional<NetIdentity> id) {
  std::lock_guard lk(gMu);
  gTestIdentity = std::move(id);
}

NetIdentity refreshNetIdentity(bool macFromHostName) {
  {
    std::lock_guard lk(gMu);
    if (gTestIdentity) return *gTestIdentity;
  }
  tutil::ValidateNetworkInfo(macFromHostName);
  tutil::NetworkIdentity n = tutil::GetNetworkIdentity();
  return NetIdentity{n.outboundIP, n.hostName, n.primaryMac, n.macList};
}

}  // namespace zddriver
