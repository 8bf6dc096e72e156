#include "proxy/client_info.hpp"

#include <algorithm>
#include <vector>

#include "proxy/tunnel.hpp"
#include "tutil/log.hpp"
#include "tutil/task.hpp"
#include "zddriver/device_lifetime_state.hpp"

namespace proxy {

ClientInfoPtr GetClientInfo(zddriver::DeviceLifetimeState& driver, const std::string& id) {
  std::lock_guard lk(driver.clientInfosLock);
  for (const auto& c : driver.clientInfos) {
    if (c->ID == id) return c;
  }
  auto c = std::make_shared<ClientInfo>(driver, id);
  driver.clientInfos.push_back(c);
  return c;
}

void RemoveClientInfo(zddriver::DeviceLifetimeState& driver, const std::string& id) {
  std::lock_guard lk(driver.clientInfosLock);
  auto& list = driver.clientInfos;
  auto it = std::find_if(list.begin(), list.end(), [&](const ClientInfoPtr& c) { return c->ID == id; });
  if (it != list.end()) {
    list.erase(it);
  } else if (!list.empty()) {
    tutil::Logf("Unable to remove ClientId: %s, Len: %d", id, list.size());
  }
}

size_t ClientCount(zddriver::DeviceLifetimeState& driver) {
  std::lock_guard lk(driver.clientInfosLock);
  return driver.clientInfos.size();
}

std::shared_ptr<TcpConn> ClientInfo::Conn() {
  std::lock_guard lk(connMu_);
  return conn_;
}

void ClientInfo::CloseConn() {
  std::shared_ptr<TcpConn> c;
  {
    std::lock_guard lk(connMu_);
    c.swap(conn_);
  }
  if (c) c->Shutdown();
}

tutil::Status ClientInfo::SendData(std::string_view data, const std::string& target) {
  std::shared_ptr<TcpConn> conn = Conn();
  if (!conn) {
    tutil::Logln("Proxy, ta, dial,", target);
    auto dialled = TcpConn::Dial(target, kTargetConnectTimeout);
    if (!dialled) {
      tutil::Logln("Proxy, ta, dial error,", dialled.error().What());
      return tutil::Fail(dialled.error());
    }
    conn = *dialled;
    {
      std::lock_guard lk(connMu_);
      conn_ = conn;
      target_ = target;
    }
    ClientInfoPtr self;
    {
      std::lock_guard lk(driver_.clientInfosLock);
      for (const auto& c : driver_.clientInfos) {
        if (c.get() == this) self = c;
      }
    }
    if (!self) {
      // The entry was removed while dialling (session teardown): do not keep the connection.
      CloseConn();
      ConnError e = ConnError::Other("client connection already closed");
      endClient("write", e);
      return tutil::Fail(e.message);
    }
    tutil::StartTask("proxy-client", [self, conn, target] { self->runReader(conn, target); }).detach();
  }
  ConnError err;
  size_t written = conn->Write(data, err);
  if (err.IsError()) {
    if (isRecoverableConnError(err)) {
      tutil::Logf("Proxy, ta, write recoverable error, stopping: %v, error: %v", isStopping.load(), err.message);
      return tutil::Fail(err.message);
    }
    endClient("write", err);
    return tutil::Fail(err.message);
  }
  if (written < data.size()) tutil::Logln("Proxy, ta, write count error,", written, data.size());
  return {};
}

void ClientInfo::runReader(std::shared_ptr<TcpConn> conn, std::string target) {
  std::vector<char> buf(4096);
  for (;;) {
    ConnError err;
    size_t n = conn->Read(buf.data(), buf.size(), err);
    if (!err.IsError()) {
      SendProxyData(driver_, target, std::string_view(buf.data(), n), n, *this);
      continue;
    }
    if (isRecoverableConnError(err)) {
      tutil::Logf("Proxy, ta, read recoverable error, stopping: %v, error: %v", isStopping.load(), err.message);
      continue;
    }
    // A client that the service closed (or the session's teardown ended) is not answered with
    // a close message; its connection was taken away already.
    if (!isStopping.load() && Conn() == conn) endClient("read", err);
    tutil::Logln("Proxy, ta, reader stop");
    return;
  }
}

void ClientInfo::endClient(const std::string& op, const ConnError& err) {
  if (err.kind == ConnError::Kind::Eof) {
    tutil::Logf("Proxy, ta, %s, EOF", op);
  } else {
    tutil::Logf("Proxy, ta, %s error, stopping: %v, error: %v", op, isStopping.load(), err.message);
  }
  std::string target;
  {
    std::lock_guard lk(connMu_);
    target = target_;
  }
  SendProxyData(driver_, target, std::nullopt, 0, *this);
  isStopping.store(true);
  CloseConn();
  RemoveClientInfo(driver_, ID);
}

}  // namespace proxy
