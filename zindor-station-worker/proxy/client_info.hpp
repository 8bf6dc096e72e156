// Tunnelled client connections: the registry of clients (driver.clientInfos under
// clientInfosLock), delivering the service's bytes to a client's local TCP connection (opened on
// the first data), forwarding the local side's bytes, and ending a client.
//
// Every client's connection runs on one io thread shared by all clients ("proxy-clients"), with
// asynchronous connects, reads and writes: the tunnel reader only queues bytes and never waits
// for a local service, a connect that is never answered holds up nobody else, and a client costs
// a socket and its buffers instead of a thread. Bytes for a client wait in its own queue. When
// more than kClientQueueBytes wait, the tunnel reader waits for room in that queue (the local
// service reads slower than the service sends: a disk write, a busy CGI); a client whose local
// service takes nothing for the drain wait (kClientDrainWait) is ended with a close message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/tcp_conn.hpp"
#include "tutil/error.hpp"

namespace proxy {

struct TunnelHost;  // proxy/tunnel_host.hpp

// Upper bound for connecting to a target on the device side.
inline constexpr std::chrono::milliseconds kTargetConnectTimeout{10000};
// Bytes from the service that may wait for one client's local service (queued, being written).
inline constexpr size_t kClientQueueBytes = 256 * 1024;
// How long the tunnel reader waits for room in a full client queue before it ends the client.
inline constexpr std::chrono::milliseconds kClientDrainWait{10000};

struct ClientInfo : std::enable_shared_from_this<ClientInfo> {
  std::string ID;
  std::atomic<bool> isStopping{false};

  ClientInfo(TunnelHost& driver, std::string id);
  ~ClientInfo();
  ClientInfo(const ClientInfo&) = delete;
  ClientInfo& operator=(const ClientInfo&) = delete;

  // Queues bytes from the service, starting the connect to target first when there is no
  // connection; returns at once unless the queue is full, then waits for room (at most the drain
  // wait). A connect failure is logged when it happens (the queued bytes are dropped, the entry
  // stays and the next data connects again). Errors returned: a target that is not host:port, a
  // client already ended, a queue that found no room within the drain wait (the client is ended).
  tutil::Status SendData(std::string_view data, const std::string& target);

  // Whether the connection to the target is established.
  bool HasConn();
  // Ends the connection (or the connect under way) exactly once whichever task gets here first;
  // the client takes no new connection after it.
  void CloseConn();

  // Ends the client from the device side: log, close message to the service, close, remove.
  void endClient(const std::string& op, const ConnError& err);

  struct Link;  // one connection attempt and its queue (io thread state)

 private:
  friend struct LinkOps;
  void waitForRoom(std::unique_lock<std::mutex>& lk, size_t n);
  TunnelHost& driver_;
  std::mutex connMu_;
  std::condition_variable drained_;  // the queue got shorter, or the client ended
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

}  // namespace proxy
