#include "proxy/client_info.hpp"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <deque>
#include <vector>

#include "appidentity/build_settings.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/tunnel_host.hpp"
#include "proxy/tunnel_io.hpp"
#include "proxy/wire.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"

namespace proxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The most payload of one data message towards the service.
constexpr size_t kMessagePayload = 4096;
// The most bytes taken from a local socket at once: what it has ready, as data messages of
// kMessagePayload that go out together.
constexpr size_t kReadBytes = 16 * kMessagePayload;
// The most queued messages, and bytes, that one write to a local socket takes at once.
constexpr size_t kWriteGather = 16;
constexpr size_t kWriteGatherBytes = 64 * 1024;

tutil::Error fromAsio(const boost::system::error_code& ec) {
  if (ec == net::error::eof) return ConnEof();
  if (ec.category() == boost::system::system_category()) {
    tutil::Error e = ConnErrorFromErrno(ec.value());
    e.message = ec.message();
    return e;
  }
  return tutil::Error(ec.message());
}

}  // namespace

// Bytes from the service for the local service: the payload of a message from byte at.
struct Chunk {
  std::string bytes;
  size_t at = 0;
  size_t size() const { return bytes.size() - at; }
};

struct ClientInfo::Link {
  explicit Link(net::io_context& ioc) : sock(ioc), timer(ioc), resolver(ioc) {}
  tcp::socket sock;
  net::steady_timer timer;
  tcp::resolver resolver;
  std::string target, host, port;

  // Guarded by the client's connMu_.
  bool connected = false;
  bool closed = false;
  std::deque<Chunk> out;  // references stay valid while the io thread writes the front ones
  size_t outBytes = 0;    // queued, those being written included until they are written
  bool released = false;  // outBytes no longer counts in the tunnel's backlog
  bool writing = false;   // the io thread owns the queue head
  size_t inWrite = 0;     // chunks that the write under way takes

  // io thread only.
  bool timedOut = false;
};

// The io thread's side of a client: connect, read, write. Each handler holds the client and the
// link, so neither goes away while an operation is under way.
struct LinkOps {
  using LinkPtr = std::shared_ptr<ClientInfo::Link>;

  // One timer covers both lookup and connect. When it fires, it sets timedOut and aborts whichever
  // step is running, whose handler then reports a time-out instead of the bare cancel error.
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
      self->releaseBacklog(*link);
    }
    if (closed) return;  // ended while connecting
    if (connecting) {
      tutil::LogErrorln("Proxy, ta, dial error,", tutil::Sprintf("dial tcp %s: connect: %s", link->target, why));
    } else {
      tutil::LogErrorln("Proxy, ta, dial error,", tutil::Sprintf("dial tcp %s: %s", link->target, why));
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
    link->sock.non_blocking(true, ignored);  // reads take what is ready, never wait
    read(self, link);
    if (write) writeNext(self, link);
  }

  // Waits until the local service has bytes ready (no buffer is held meanwhile), then takes what
  // it has.
  static void read(const ClientInfoPtr& self, const LinkPtr& link) {
    link->sock.async_wait(tcp::socket::wait_read,
                          [self, link](const boost::system::error_code& ec) { readable(self, link, ec); });
  }

  // The io thread's buffer for what a local socket has ready.
  static std::vector<char>& readBuffer() {
    static std::vector<char> buf(kReadBytes);
    return buf;
  }

  static void readable(const ClientInfoPtr& self, const LinkPtr& link, boost::system::error_code ec) {
    bool closed;
    {
      std::lock_guard lk(self->connMu_);
      closed = link->closed;
    }
    size_t n = 0;
    if (!ec && !closed) {
      n = link->sock.read_some(net::buffer(readBuffer()), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        read(self, link);
        return;
      }
    }
    if (!ec && !closed) {
      // Each piece of up to kMessagePayload bytes is a data message of its own; they go out at
      // once, together. While the WebSocket's queue is full the local service waits: reading
      // resumes when there is room again.
      std::vector<std::string> msgs;
      const std::string_view ready(readBuffer().data(), n);
      for (size_t at = 0; at < n; at += kMessagePayload) {
        msgs.push_back(EncodeDataMessage(link->target, self->ID, ready.substr(at, kMessagePayload)));
      }
      if (SendClientBytes(self->driver_, std::move(msgs), [self, link] { read(self, link); })) read(self, link);
      return;
    }
    tutil::Error err = ec ? fromAsio(ec) : tutil::Error("client connection already closed");
    if (!closed && isRecoverableConnError(err)) {
      tutil::LogWarnf("Proxy, ta, read recoverable error, stopping: %v, error: %v", self->isStopping.load(), err.message);
      read(self, link);
      return;
    }
    // A client that the service closed (or the session's teardown ended) is not answered with
    // a close message; its connection was taken away already.
    if (!closed && !self->isStopping.load()) self->endClient("read", err);
    tutil::Logln("Proxy, ta, reader stop");
  }

  // Writes what is queued, up to kWriteGather chunks or kWriteGatherBytes in one go.
  static void writeNext(const ClientInfoPtr& self, const LinkPtr& link) {
    std::array<net::const_buffer, kWriteGather> buffers;  // the unused ones stay empty
    {
      std::lock_guard lk(self->connMu_);
      if (link->out.empty() || link->closed) {
        link->writing = false;
        return;
      }
      size_t n = 0, bytes = 0;
      for (const Chunk& c : link->out) {
        if (n == kWriteGather || (n > 0 && bytes + c.size() > kWriteGatherBytes)) break;
        buffers[n++] = net::const_buffer(c.bytes.data() + c.at, c.size());
        bytes += c.size();
      }
      link->inWrite = n;
    }
    net::async_write(link->sock, buffers, [self, link](const boost::system::error_code& ec, size_t) { wrote(self, link, ec); });
  }

  static void wrote(const ClientInfoPtr& self, const LinkPtr& link, const boost::system::error_code& ec) {
    bool closed;
    {
      std::lock_guard lk(self->connMu_);
      closed = link->closed;
      size_t done = 0;
      for (size_t i = 0; i < link->inWrite && !link->out.empty(); ++i) {
        done += link->out.front().size();
        link->out.pop_front();
      }
      link->inWrite = 0;
      if (!link->released) {
        link->outBytes -= done;
        self->driver_.clientBacklogBytes -= done;
      }
    }
    if (closed) return;
    if (ec) {
      tutil::Error err = fromAsio(ec);
      if (!isRecoverableConnError(err)) {
        self->endClient("write", err);
        return;
      }
      tutil::LogWarnf("Proxy, ta, write recoverable error, stopping: %v, error: %v", self->isStopping.load(), err.message);
    }
    writeNext(self, link);
  }

  static void close(const LinkPtr& link) {
    net::post(TunnelIo(), [link] {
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

size_t ClientBacklogCap(const TunnelHost& driver) {
  return driver.clientBacklogCap != 0 ? driver.clientBacklogCap : kClientBacklogCap;
}

size_t TunnelBacklogCap(const TunnelHost& driver) {
  return driver.tunnelBacklogCap != 0 ? driver.tunnelBacklogCap : kTunnelBacklogCap;
}

// Finds or creates the client without regard to MaxClients. Search and insert share one lock, so
// two threads with the same id get the same object.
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
  // The limit stops new ids only, since known ones returned above: with a limit of 2 and clients a
  // and b, a is still found and c gets null.
  if (driver.clientInfos.size() >= max) return nullptr;
  auto c = std::make_shared<ClientInfo>(driver, id);
  driver.clientInfos.push_back(c);
  return c;
}

void RemoveClientInfo(TunnelHost& driver, const ClientInfo& entry) {
  std::lock_guard lk(driver.clientInfosLock);
  auto& list = driver.clientInfos;
  auto it = std::find_if(list.begin(), list.end(), [&](const ClientInfoPtr& c) { return c.get() == &entry; });
  if (it != list.end()) {
    list.erase(it);
  } else if (!list.empty()) {
    tutil::LogWarnf("Unable to remove ClientId: %s, Len: %d", entry.ID, list.size());
  }
}

size_t ClientCount(TunnelHost& driver) {
  std::lock_guard lk(driver.clientInfosLock);
  return driver.clientInfos.size();
}

bool DropsInFlightData(TunnelHost& driver, const std::string& id) {
  std::lock_guard lk(driver.clientInfosLock);
  auto it = driver.endedClients.find(id);
  if (it == driver.endedClients.end()) return false;
  const tutil::Time now = tutil::Now();
  if (tutil::Sub(now, it->second) >= kEndedClientQuiet) {
    driver.endedClients.erase(it);
    return false;
  }
  it->second = now;
  return true;
}

void ForgetEndedClient(TunnelHost& driver, const std::string& id) {
  std::lock_guard lk(driver.clientInfosLock);
  driver.endedClients.erase(id);
}

void ForgetEndedClients(TunnelHost& driver) {
  std::lock_guard lk(driver.clientInfosLock);
  driver.endedClients.clear();
}

namespace {

// Remembers that id was ended at a cap: its data in flight is dropped. Entries whose quiet time
// has passed go at the same time, so the map holds only recent ends.
void rememberEnded(TunnelHost& driver, const std::string& id) {
  std::lock_guard lk(driver.clientInfosLock);
  const tutil::Time now = tutil::Now();
  std::erase_if(driver.endedClients, [&](const auto& e) { return tutil::Sub(now, e.second) >= kEndedClientQuiet; });
  driver.endedClients[id] = now;
}

}  // namespace

bool ClientInfo::HasConn() {
  std::lock_guard lk(connMu_);
  return link_ && link_->connected;
}

size_t ClientInfo::Backlog() {
  std::lock_guard lk(connMu_);
  return link_ ? link_->outBytes : 0;
}

bool ClientInfo::makeRoomInTunnel(size_t n) {
  const size_t cap = TunnelBacklogCap(driver_);
  for (;;) {
    const size_t total = driver_.clientBacklogBytes.load();
    if (total == 0 || total + n <= cap) return true;
    std::vector<ClientInfoPtr> clients;
    {
      std::lock_guard lk(driver_.clientInfosLock);
      clients = driver_.clientInfos;
    }
    ClientInfo* largest = nullptr;
    size_t most = 0;
    for (const auto& c : clients) {
      const size_t b = c->Backlog();
      if (b > most) {
        most = b;
        largest = c.get();
      }
    }
    if (largest == nullptr) return true;
    const bool self = largest == this;
    largest->endOverCap(self ? n : 0, "the tunnel's", cap);
    if (self) return false;
  }
}

size_t ClientInfo::releaseBacklog(Link& link) {
  if (link.released) return 0;
  link.released = true;
  driver_.clientBacklogBytes -= link.outBytes;
  return link.outBytes;
}

size_t ClientInfo::CloseConn() {
  std::shared_ptr<Link> l;
  size_t dropped = 0;
  {
    std::lock_guard lk(connMu_);
    ended_ = true;
    l.swap(link_);
    if (l) {
      l->closed = true;
      dropped = releaseBacklog(*l);
    }
  }
  if (l) LinkOps::close(l);
  return dropped;
}

void ClientInfo::endOverCap(size_t incoming, const char* whose, size_t cap) {
  const size_t dropped = CloseConn() + incoming;
  rememberEnded(driver_, ID);
  const std::string why = tutil::Sprintf("client %s: %s backlog would pass %d bytes, %d bytes dropped", ID, whose, cap, dropped);
  endClient("write", tutil::Error(why));
}

tutil::Status ClientInfo::SendData(std::string_view data, const std::string& target) {
  return SendData(std::string(data), 0, target);
}

tutil::Status ClientInfo::SendData(std::string&& message, size_t payloadAt, const std::string& target) {
  const size_t n = message.size() - std::min(payloadAt, message.size());
  if (!makeRoomInTunnel(n)) return tutil::Fail("the tunnel's backlog is full");
  std::shared_ptr<Link> link;
  bool dial = false, write = false, ended = false, over = false;
  {
    std::lock_guard lk(connMu_);
    std::string host, port;
    if (ended_) {
      ended = true;
    } else if (!link_ && !splitHostPort(target, host, port)) {
      // Logged below; nothing is queued.
    } else {
      if (!link_) {
        link_ = std::make_shared<Link>(TunnelIo());
        link_->target = target;
        link_->host = host;
        link_->port = port;
        target_ = target;
        dial = true;
      }
      link = link_;
      if (link->outBytes > 0 && link->outBytes + n > ClientBacklogCap(driver_)) {
        over = true;
      } else {
        link->out.push_back(Chunk{std::move(message), payloadAt});
        link->outBytes += n;
        driver_.clientBacklogBytes += n;
        if (link->connected && !link->writing) write = link->writing = true;
      }
    }
  }
  if (ended) {
    tutil::Error e("client connection already closed");
    endClient("write", e);
    return tutil::Fail(e.message);
  }
  if (!link) {
    tutil::Logln("Proxy, ta, dial,", target);
    std::string msg = tutil::Sprintf("dial tcp %s: missing port in address", target);
    tutil::LogErrorln("Proxy, ta, dial error,", msg);
    return tutil::Fail(msg);
  }
  if (dial) {
    tutil::Logln("Proxy, ta, dial,", target);
    net::dispatch(TunnelIo(), [self = shared_from_this(), link] { LinkOps::dial(self, link); });
  }
  if (over) {
    endOverCap(n, "its", ClientBacklogCap(driver_));
    return tutil::Fail("the client's backlog is full");
  }
  // On the io thread (the tunnel reader) the write starts at once.
  if (write) net::dispatch(TunnelIo(), [self = shared_from_this(), link] { LinkOps::writeNext(self, link); });
  return {};
}

void ClientInfo::endClient(const std::string& op, const tutil::Error& err) {
  if (err.Has(TunnelErrc::eof)) {
    tutil::Logf("Proxy, ta, %s, EOF", op);
  } else {
    tutil::LogWarnf("Proxy, ta, %s error, stopping: %v, error: %v", op, isStopping.load(), err.message);
  }
  std::string target;
  {
    std::lock_guard lk(connMu_);
    target = target_;
  }
  SendProxyData(driver_, target, std::nullopt, 0, *this);
  isStopping.store(true);
  CloseConn();
  RemoveClientInfo(driver_, *this);
}

}  // namespace proxy
