// The remote-access tunnel: the supervisor that keeps one WebSocket session to the service's
// streams endpoint while the configuration enables remote access, the session's reader and
// writer tasks, and the sending of data and close messages for the tunnelled clients.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tutil/error.hpp"
#include "tutil/retry.hpp"
#include "tutil/time.hpp"

namespace proxy {

struct ClientInfo;
struct TunnelHost;  // proxy/tunnel_host.hpp

// Pauses of the supervisor between its passes (and so between dials): 10 s, and 2 minutes for the
// rest of the supervisor's run once a dial failed in a way that asking again soon cannot mend.
inline constexpr tutil::RetryLadder kDialPauses = tutil::RetryLadder::Steps(
    {std::chrono::seconds(10), std::chrono::minutes(2)});
inline constexpr std::chrono::seconds kKeepAliveInterval{60};
// The session's close step (queued messages, close frame and close handshake) gets this long;
// then the connection is cut.
inline constexpr std::chrono::seconds kCloseBound{5};

// The tunnel supervisor; returns when the driver stops.
void RunProxy(TunnelHost& driver);

// Starts the reader and writer tasks for the freshly connected driver.proxyConn.
void runReaderWriter(TunnelHost& driver);

// Sends a data message (data present: its first count bytes) or a close message (data absent)
// for the client; false when there is no tunnel connection.
bool SendProxyData(TunnelHost& driver, const std::string& target,
                   std::optional<std::string_view> data, size_t count, const ClientInfo& client);

// For a client's reader: sends msgs (whole data messages, in order) and tells whether the reader
// may read on at once. False when the WebSocket's write queue is full: then resume runs on the tunnel's io
// thread once there is room again (or the session ends); and false when the session is over
// (the write failed), which its teardown follows. Without a tunnel connection the bytes are
// dropped and reading goes on, as for SendProxyData.
bool SendClientBytes(TunnelHost& driver, std::vector<std::string>&& msgs, std::function<void()> resume);

// Whether the stable configuration enables the tunnel and the device is provisioned.
bool tunnelWanted(TunnelHost& driver);

// The URL and Authorization header of the tunnel for the streams endpoint, ZDID and token.
struct TunnelTarget {
  std::string url;            // wss://host[:port]/proxy/request-tunnel[?zdid=ID]
  std::string authorization;  // "Bearer " + token, or empty (no header)
};
tutil::Result<TunnelTarget> buildTunnelTarget(const std::string& streamsBaseURL, const std::optional<std::string>& zdid,
                                              const std::optional<std::string>& token);

}  // namespace proxy
