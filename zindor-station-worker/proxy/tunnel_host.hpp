// The device the tunnel serves, as the tunnel sees it: the tunnel's own state (kept per device)
// and the questions only the device can answer (is it meant to run, its stop signal, the stable
// configuration, its identity, the streams endpoint). The device driver derives from this; tests
// construct a small subclass.
//
// Threading: flags, counters and times are std::atomic, the done signals sit in a Synced<>;
// clientInfos and endedClients are guarded by clientInfosLock; writes on proxyConn by
// proxyConnLock (proxyConn itself, with proxyRunTunnelDone and proxyStartedAt, changes under the
// tunnel's own lock in tunnel.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tutil/clock.hpp"
#include "tutil/synced.hpp"
#include "tutil/time.hpp"

namespace zindorapisv2 {
struct DevicePingResponse;
}

namespace proxy {

struct ClientInfo;        // one tunnelled TCP connection
struct TunnelConnection;  // the tunnel's WebSocket connection

// Who the device is, for the tunnel's address and authorization.
struct TunnelIdentity {
  std::optional<std::string> zdid;       // top-level zdId of the station file (the URL's zdid)
  std::optional<std::string> identityZDID;  // the identity's ZDID (provisioned with the token)
  std::optional<std::string> token;      // the identity's ZDToken
};

struct TunnelHost {
  // Tunnelled clients.
  std::mutex clientInfosLock;
  std::vector<std::shared_ptr<ClientInfo>> clientInfos;
  // The session's connection.
  std::mutex proxyConnLock;
  std::shared_ptr<TunnelConnection> proxyConn;
  std::atomic<bool> proxyIsRunning{false};
  std::atomic<bool> proxyRunTunnel{false};
  tutil::Synced<tutil::StopSignalPtr> proxyDone;
  tutil::Synced<tutil::StopSignalPtr> proxyRunTunnelDone;
  std::atomic<tutil::Time> proxyStartedAt{tutil::Time{}};
  // The most tunnelled clients at once; 0 (the default) is the build setting (MaxClients).
  size_t maxClients = 0;
  // The backlog caps (bytes waiting for local services); 0 (the default) is kClientBacklogCap and
  // kTunnelBacklogCap (proxy/client_info.hpp).
  size_t clientBacklogCap = 0;
  size_t tunnelBacklogCap = 0;
  // Bytes waiting for all clients' local services together.
  std::atomic<size_t> clientBacklogBytes{0};
  // Clients ended at a cap, with when data for them last came (under clientInfosLock).
  std::map<std::string, tutil::Time> endedClients;

  TunnelHost() = default;
  TunnelHost(const TunnelHost&) = delete;
  TunnelHost& operator=(const TunnelHost&) = delete;
  virtual ~TunnelHost() = default;

  // The device is meant to run; the supervisor returns once it is not.
  virtual bool TunnelShouldRun() const = 0;
  // The device's current stop signal (ends the supervisor's pauses).
  virtual tutil::StopSignalPtr StopSignal() const = 0;
  // The last ping answer that carried a Device (null: none yet).
  virtual std::shared_ptr<const zindorapisv2::DevicePingResponse> StablePingResponse() const = 0;
  virtual TunnelIdentity TunnelIdentityNow() = 0;
  // The service's streams endpoint (scheme, host and port).
  virtual std::string StreamsBaseURL() const = 0;
};

}  // namespace proxy
