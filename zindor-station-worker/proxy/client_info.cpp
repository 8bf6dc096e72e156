#include "proxy/client_info.hpp"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <deque>
#include <vector>

#include "appidentity/build_settings.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/tunnel_host.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "tutil/task.hpp"

namespace proxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The io thread of every tunnelled client. Started on first use and kept for the life of the
// process (never destroyed, so no handler can outlive it).
struct ClientIo {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(ioc)};

  ClientIo() {
    tutil::StartTask("proxy-clients", [this] { ioc.run(); }).detach();
  }
  static ClientIo& Get() {
    static ClientIo* io = new ClientIo();
    return *io;
  }
};

ConnError fromAsio(const boost::system::error_code& ec) {
  if (ec == net::error::eof) return ConnError::Eof();
  if (ec.category() == boost::system::system_category()) {
    ConnError e = ConnError::FromErrno(ec.value());
    e.message = ec.message();
    return e;
  }
  return ConnError::Other(ec.message());
}

}  // namespace

struct ClientInfo::Link {
  explicit Link(net::io_context& ioc) : sock(ioc), timer(ioc), resolver(ioc) {}
  tcp::socket sock;
  net::steady_timer timer;
  tcp::resolver resolver;
  std::string target, host, port;

  // Guarded by the client's connMu_.
  bool connected = false;
  bool closed = false;
  std::deque<std::string> out;  // references stay valid while the io thread writes the front
  size_t outBytes = 0;          // queued, the front one included until it is written
  bool writing = false;         // the io thread owns the queue head

  // io thread only.
  bool timedOut = false;
  std::array<char, 4096> buf{};
};

// The io thread's side of a client: connect, read, write. Each handler holds the client and the
// link, so neither goes away while an operation is under way.
struct LinkOps {
  using LinkPtr = std::shared_ptr<ClientInfo::Link>;

  static void dial(ClientInfoPtr self, LinkPtr link) {
    link->timer.expires_after(kTargetConnectTimeout);
    link->timer.async_wait([link](const boost::system::error_code& ec) {
      if (ec) return;
      link->timedOut = true;
      link->resolver.cancel();
      boost::system::error_code ignored;
      link->sock.close(ignored);
    });
    link->resolver.async_resolve(
        link->host, link->port, [self, link](const boost::system::error_code& ec, tcp::resolver::results_type results) {
          if (ec) {
            link->timer.cancel();
            failed(self, link, link->timedOut ? "i/o timeout" : "lookup " + link->host + ": " + ec.message(), false);
            return;
          }
          net::async_connect(link->sock, results, [self, link](const boost::system::error_code& ec2, const tcp::endpoint&) {
            link->timer.cancel();
            if (ec2) {
              failed(self, link, link->timedOut ? "i/o timeout" : ec2.message(), true);
              return;
            }
            connected(self, link);
          });
        });
  }

  static void failed(const ClientInfoPtr& self, const LinkPtr& link, const std::string& why, bool connecting) {
    bool closed;
    {
      std::lock_guard lk(self->connMu_);
      closed = link->closed;
      if (self->link_ == link) self->link_ = nullptr;  // the queued bytes go with it
    }
    if (closed) return;  // ended while connecting
    if (connecting) {
      tutil::Logln("Proxy, ta, dial error,", tutil::Sprintf("dial tcp %s: connect: %s", link->target, why));
    } else {
      tutil::Logln("Proxy, ta, dial error,", tutil::Sprintf("dial tcp %s: %s", link->target, why));
    }
  }

  static void connected(const ClientInfoPtr& self, const LinkPtr& link) {
    bool write = false;
    {
      std::lock_guard lk(self->connMu_);
      if (link->closed) {
        boost::system::error_code ignored;
        link->sock.close(ignored);
        return;
      }
      link->connected = true;
      if (!link->out.empty() && !link->writing) write = link->writing = true;
    }
    boost::system::error_code ignored;
    link->sock.set_option(tcp::no_delay(true), ignored);
    read(self, link);
    if (write) writeNext(self, link);
  }

  static void read(const ClientInfoPtr& self, const LinkPtr& link) {
    link->sock.async_read_some(net::buffer(link->buf), [self, link](const boost::system::error_code& ec, size_t n) {
      bool closed;
      {
        std::lock_guard lk(self->connMu_);
        closed = link->closed;
      }
      if (!ec && !closed) {
        SendProxyData(self->driver_, link->target, std::string_view(link->buf.data(), n), n, *self);
        read(self, link);
        return;
      }
      ConnError err = ec ? fromAsio(ec) : ConnError::Other("client connection already closed");
      if (!closed && isRecoverableConnError(err)) {
        tutil::Logf("Proxy, ta, read recoverable error, stopping: %v, error: %v", self->isStopping.load(), err.message);
        read(self, link);
        return;
      }
      // A client that the service closed (or the session's teardown ended) is not answered with
      // a close message; its connection was taken away already.
      if (!closed && !self->isStopping.load()) self->endClient("read", err);
      tutil::Logln("Proxy, ta, reader stop");
    });
  }

  static void writeNext(const ClientInfoPtr& self, const LinkPtr& link) {
    const std::string* front = nullptr;
    {
      std::lock_guard lk(self->connMu_);
      if (link->out.empty() || link->closed) {
        link->writing = false;
        return;
      }
      front = &link->out.front();
    }
    net::async_write(link->sock, net::buffer(*front), [self, link](const boost::system::error_code& ec, size_t) {
      bool closed;
      {
        std::lock_guard lk(self->connMu_);
        closed = link->closed;
        if (!link->out.empty()) {
          link->outBytes -= link->out.front().size();
          link->out.pop_front();
        }
      }
      self->drained_.notify_all();
      if (closed) return;
      if (ec) {
        ConnError err = fromAsio(ec);
        if (!isRecoverableConnError(err)) {
          self->endClient("write", err);
          return;
        }
        tutil::Logf("Proxy, ta, write recoverable error, stopping: %v, error: %v", self->isStopping.load(), err.message);
      }
      writeNext(self, link);
    });
  }

  static void close(const LinkPtr& link) {
    net::post(ClientIo::Get().ioc, [link] {
      link->timer.cancel();
      link->resolver.cancel();
      boost::system::error_code ignored;
      link->sock.shutdown(tcp::socket::shutdown_both, ignored);
      link->sock.close(ignored);
    });
  }
};

ClientInfo::ClientInfo(TunnelHost& driver, std::string id) : ID(std::move(id)), driver_(driver) {}

ClientInfo::~ClientInfo() = default;

size_t MaxClients(const TunnelHost& driver) {
  return driver.maxClients != 0 ? driver.maxClients : static_cast<size_t>(buildsettings::kTunnelMaxClients);
}

ClientInfoPtr GetClientInfo(TunnelHost& driver, const std::string& id) {
  std::lock_guard lk(driver.clientInfosLock);
  for (const auto& c : driver.clientInfos) {
    if (c->ID == id) return c;
  }
  auto c = std::make_shared<ClientInfo>(driver, id);
  driver.clientInfos.push_back(c);
  return c;
}

ClientInfoPtr AdmitClientInfo(TunnelHost& driver, const std::string& id) {
  const size_t max = MaxClients(driver);
  std::lock_guard lk(driver.clientInfosLock);
  for (const auto& c : driver.clientInfos) {
    if (c->ID == id) return c;
  }
  if (driver.clientInfos.size() >= max) return nullptr;
  auto c = std::make_shared<ClientInfo>(driver, id);
  driver.clientInfos.push_back(c);
  return c;
}

void RemoveClientInfo(TunnelHost& driver, const std::string& id) {
  std::lock_guard lk(driver.clientInfosLock);
  auto& list = driver.clientInfos;
  auto it = std::find_if(list.begin(), list.end(), [&](const ClientInfoPtr& c) { return c->ID == id; });
  if (it != list.end()) {
    list.erase(it);
  } else if (!list.empty()) {
    tutil::Logf("Unable to remove ClientId: %s, Len: %d", id, list.size());
  }
}

size_t ClientCount(TunnelHost& driver) {
  std::lock_guard lk(driver.clientInfosLock);
  return driver.clientInfos.size();
}

bool ClientInfo::HasConn() {
  std::lock_guard lk(connMu_);
  return link_ && link_->connected;
}

void ClientInfo::CloseConn() {
  std::shared_ptr<Link> l;
  {
    std::lock_guard lk(connMu_);
    ended_ = true;
    l.swap(link_);
    if (l) l->closed = true;
  }
  drained_.notify_all();
  if (l) LinkOps::close(l);
}

// Waits (connMu_ held through lk) until the current link's queue has room for n more bytes, the
// client ends, or the drain wait has passed on the process clock; the io thread's completed
// writes wake it at once. The queue may still be full on return (a local service that took
// nothing): the caller then ends the client.
void ClientInfo::waitForRoom(std::unique_lock<std::mutex>& lk, size_t n) {
  const std::shared_ptr<Link> link = link_;
  const auto full = [&] {
    return !ended_ && link && link_ == link && link->outBytes > 0 && link->outBytes + n > kClientQueueBytes;
  };
  if (!full()) return;
  const auto limit = driver_.clientDrainWait.count() > 0 ? driver_.clientDrainWait : kClientDrainWait;
  const tutil::MonoTime start = tutil::MonoNow();
  while (full() && tutil::Since(start) < limit) drained_.wait_for(lk, std::chrono::milliseconds(50));
}

tutil::Status ClientInfo::SendData(std::string_view data, const std::string& target) {
  std::shared_ptr<Link> link;
  bool dial = false, write = false, over = false, ended = false;
  size_t waiting = 0;
  {
    std::unique_lock lk(connMu_);
    waitForRoom(lk, data.size());
    if (ended_) {
      ended = true;
    } else {
      if (!link_) {
        link_ = std::make_shared<Link>(ClientIo::Get().ioc);
        link_->target = target;
        target_ = target;
        dial = true;
      }
      link = link_;
      link->out.emplace_back(data);
      link->outBytes += data.size();
      waiting = link->outBytes;
      if (link->outBytes > kClientQueueBytes) {
        over = true;
      } else if (link->connected && !link->writing) {
        write = link->writing = true;
      }
    }
  }
  if (ended) {
    ConnError e = ConnError::Other("client connection already closed");
    endClient("write", e);
    return tutil::Fail(e.message);
  }
  if (dial) {
    tutil::Logln("Proxy, ta, dial,", target);
    if (!splitHostPort(target, link->host, link->port)) {
      {
        std::lock_guard lk(connMu_);
        if (link_ == link) link_ = nullptr;
      }
      std::string msg = tutil::Sprintf("dial tcp %s: missing port in address", target);
      tutil::Logln("Proxy, ta, dial error,", msg);
      return tutil::Fail(msg);
    }
    auto self = shared_from_this();
    net::post(ClientIo::Get().ioc, [self, link] { LinkOps::dial(self, link); });
  }
  if (over) {
    ConnError e = ConnError::Other(tutil::Sprintf("%d bytes wait for the local service", waiting));
    endClient("write", e);
    return tutil::Fail(e.message);
  }
  if (write) {
    auto self = shared_from_this();
    net::post(ClientIo::Get().ioc, [self, link] { LinkOps::writeNext(self, link); });
  }
  return {};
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
