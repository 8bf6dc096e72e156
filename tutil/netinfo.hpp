// The device's network identity as the service sees it: the local address of an outbound
// connection, the host name and the hardware (MAC) addresses. Gathered by ValidateNetworkInfo at
// most every 20 minutes (sooner while the probe keeps failing); readable from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tutil/error.hpp"
#include "tutil/time.hpp"

namespace tutil {

struct NetworkIdentity {
  std::string outboundIP;  // empty when the last probe failed
  std::string hostName;
  std::string primaryMac;
  std::string macList;  // all MAC addresses joined with ","
  MonoTime validated;   // when the identity was last gathered
};

// Where a NetworkInfo takes the values the probe and the interfaces do not give.
struct NetworkInfoSources {
  std::function<std::string()> hostName;  // empty: the system host name (gethostname)
};

// One gathered identity and the rule for refreshing it; readable from any thread. The process has
// one, behind ValidateNetworkInfo and the accessors below; tests make their own.
class NetworkInfo {
 public:
  explicit NetworkInfo(NetworkInfoSources sources = {});
  // Refreshes the identity unless the outbound IP is known and younger than 20 minutes. With
  // macFromHostName (network cameras whose host name ends in "-<mac>") the MAC comes from the
  // host name instead of the interfaces.
  void Validate(bool macFromHostName);
  // Consistent copy of the whole identity.
  NetworkIdentity Identity() const;

 private:
  std::string QueryHostName() const;

  const NetworkInfoSources sources_;
  mutable std::mutex mu_;  // guards identity_
  NetworkIdentity identity_;
};

// Validate on the process's identity.
void ValidateNetworkInfo(bool macFromHostName);

// Connects to the probe target (the production API host, port 80; env ZS_PROBE_ADDRESS as
// host:port overrides it) within 30 s and returns the connection's local IP address. On failure
// it tries the fallback target (public web host, port 80; env ZS_PROBE_FALLBACK_ADDRESS), logs the
// network test error line and returns "".
std::string TestConnectivityAndGetOutboundIP();

// The non-zero hardware addresses of the network interfaces in system order, as
// "b8:27:eb:01:02:03"; an error when the interfaces cannot be listed.
Result<std::vector<std::string>> ResolveMacAddr();

// "00:1a:2b:3c:4d:5e" for the given bytes.
std::string FormatMac(const unsigned char* bytes, size_t len);

// Consistent copy of the process's identity, and accessors for single values.
NetworkIdentity GetNetworkIdentity();
std::string OutboundIP();
std::string HostName();
std::string PrimaryMac();
std::string MacList();

}  // namespace tutil
