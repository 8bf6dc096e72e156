// Tunnelled client connections: the registry of clients (driver.clientInfos under
// clientInfosLock), delivering the service's bytes to a client's local TCP connection (opened on
// the first data), forwarding the local side's bytes, and ending a client.
//
// Every client's connection runs on the tunnel's io thread (proxy/tunnel_io.hpp), with
// asynchronous connects, reads and writes: the tunnel reader only queues bytes and never waits
// for a local service, a connect that is never answered holds up nobody else, and a client costs
// a socket and its buffers instead of a thread.
//
// The tunnel has no flow control per client, so what waits for local services is bounded by
// memory, not by time: a client's backlog (bytes from the service that its local service has not
// taken yet) may grow to kClientBacklogCap, all clients' together to kTunnelBacklogCap. A
// message always goes to a client whose backlog is empty, whatever its size. A client whose
// backlog would pass its cap is ended (one log line names it and the bytes dropped, and the
// service gets a close message); past the tunnel's cap the client holding the most is. The data
// that the service had sent for such a client before it could see the close is dropped, not
// dialled into a new connection that would hand the local service the middle of a stream: data
// for the identifier counts as in flight until none came for kEndedClientQuiet, or the service
// closes the identifier. Towards the service, a client's local socket is not read while the
// WebSocket's write queue is full.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/tcp_conn.hpp"
#include "proxy/tunnel_error.hpp"
#include "tutil/error.hpp"

namespace proxy {

struct TunnelHost;  // proxy/tunnel_host.hpp

// Upper bound for connecting to a target on the device side.
inline constexpr std::chrono::milliseconds kTargetConnectTimeout{10000};
// Bytes from the service that may wait for one client's local service (queued, being written).
// Sized for a 512 MB board: a few seconds of a camera's video stream.
inline constexpr size_t kClientBacklogCap = 4 * 1024 * 1024;
// Bytes that may wait for the local services of all clients together (64 clients at most).
inline constexpr size_t kTunnelBacklogCap = 32 * 1024 * 1024;
// Data for a client that was ended at a cap is dropped until none came for it for this long.
inline constexpr std::chrono::seconds kEndedClientQuiet{5};

struct ClientInfo : std::enable_shared_from_this<ClientInfo> {
  std::string ID;
  std::atomic<bool> isStopping{false};

  ClientInfo(TunnelHost& driver, std::string id);
  ~ClientInfo();
  ClientInfo(const ClientInfo&) = delete;
  ClientInfo& operator=(const ClientInfo&) = delete;

  // Queues bytes from the service, starting the connect to target first when there is no
  // connection; never waits. A connect failure is logged when it happens (the queued bytes are
  // dropped, the entry stays and the next data connects again). Errors returned: a target that
  // is not host:port, a client already ended, a backlog past a cap (the client is ended).
  tutil::Status SendData(std::string_view data, const std::string& target);
  // The same for the payload of a whole message (from byte payloadAt), which the queue takes
  // over instead of a copy.
  tutil::Status SendData(std::string&& message, size_t payloadAt, const std::string& target);

  // Whether the connection to the target is established.
  bool HasConn();
  // Bytes from the service that wait for the local service.
  size_t Backlog();
  // Ends the connection (or the connect under way) exactly once whichever task gets here first;
  // the client takes no new connection after it. Gives the bytes that were still waiting (they
  // are dropped).
  size_t CloseConn();

  // Ends the client from the device side: log, close message to the service, close, remove.
  void endClient(const std::string& op, const tutil::Error& err);

  struct Link;  // one connection attempt and its queue (io thread state)

 private:
  friend struct LinkOps;
  // Ends the client because with incoming more bytes the backlog of whose ("its", "the
  // tunnel's") would pass cap.
  void endOverCap(size_t incoming, const char* whose, size_t cap);
  // Makes room for n more bytes under the tunnel's cap by ending the clients that hold the most,
  // unless nothing waits yet; false when this client itself was the one ended.
  bool makeRoomInTunnel(size_t n);
  // Drops the link's queued bytes from the tunnel's count (connMu_ held); gives them.
  size_t releaseBacklog(Link& link);
  TunnelHost& driver_;
  std::mutex connMu_;
  std::shared_ptr<Link> link_;  // the current connection (or connect), null when none
  bool ended_ = false;          // CloseConn ran
  std::string target_;          // the target of the current connection
};

using ClientInfoPtr = std::shared_ptr<ClientInfo>;

// The entry with this identifier, created (without connection) and appended when absent.
ClientInfoPtr GetClientInfo(TunnelHost& driver, const std::string& id);
// Removes this entry (found by identity, not by identifier: a fresh entry of the same
// identifier stays), keeping the order of the others.
void RemoveClientInfo(TunnelHost& driver, const ClientInfo& entry);
// Number of tunnelled clients.
size_t ClientCount(TunnelHost& driver);

// The entry with this identifier; a new one is created only while fewer than MaxClients(driver) exist
// (null past the bound).
ClientInfoPtr AdmitClientInfo(TunnelHost& driver, const std::string& id);
// The most tunnelled clients at once: driver.maxClients when set, else the build setting.
size_t MaxClients(const TunnelHost& driver);
// The caps in force: the driver's when set (tests), else kClientBacklogCap and kTunnelBacklogCap.
size_t ClientBacklogCap(const TunnelHost& driver);
size_t TunnelBacklogCap(const TunnelHost& driver);

// Whether data for id is still in flight for a client the device ended at a cap (then it is
// dropped, and the quiet time starts again).
bool DropsInFlightData(TunnelHost& driver, const std::string& id);
// The service closed id (it saw the end): later data for it is a new stream.
void ForgetEndedClient(TunnelHost& driver, const std::string& id);
// The session ended: no identifier of it carries data in flight any more.
void ForgetEndedClients(TunnelHost& driver);

}  // namespace proxy
