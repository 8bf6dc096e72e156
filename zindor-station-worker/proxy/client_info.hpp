// Tunnelled client connections: the registry of clients (driver.clientInfos under
// clientInfosLock), delivering the service's bytes to a client's local TCP connection (opened on
// the first data), the per-connection reader that forwards the local side's bytes, and ending a
// client.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "proxy/tcp_conn.hpp"
#include "tutil/error.hpp"

namespace zddriver {
struct DeviceLifetimeState;
}

namespace proxy {

// Upper bound for connecting to a target on the device side.
inline constexpr std::chrono::milliseconds kTargetConnectTimeout{10000};

struct ClientInfo {
  std::string ID;
  std::atomic<bool> isStopping{false};

  ClientInfo(zddriver::DeviceLifetimeState& driver, std::string id) : ID(std::move(id)), driver_(driver) {}

  // Delivers bytes from the service, dialling target first when there is no connection.
  tutil::Status SendData(std::string_view data, const std::string& target);

  // The current connection (null when none).
  std::shared_ptr<TcpConn> Conn();
  bool HasConn() { return Conn() != nullptr; }
  // Takes the connection away (null when none) and shuts it down: a connection is closed
  // exactly once whichever task gets here first.
  void CloseConn();

  // Ends the client from the device side: log, close message to the service, close, remove.
  void endClient(const std::string& op, const ConnError& err);

 private:
  void runReader(std::shared_ptr<TcpConn> conn, std::string target);

  zddriver::DeviceLifetimeState& driver_;
  std::mutex connMu_;
  std::shared_ptr<TcpConn> conn_;
  std::string target_;  // the target of the current connection
};

using ClientInfoPtr = std::shared_ptr<ClientInfo>;

// The entry with this identifier, created (without connection) and appended when absent.
ClientInfoPtr GetClientInfo(zddriver::DeviceLifetimeState& driver, const std::string& id);
// Removes the entry, keeping the order of the others.
void RemoveClientInfo(zddriver::DeviceLifetimeState& driver, const std::string& id);
// Number of tunnelled clients.
size_t ClientCount(zddriver::DeviceLifetimeState& driver);

}  // namespace proxy
