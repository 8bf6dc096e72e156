// A whole tunnel session (reader and writer tasks over a real TLS WebSocket) against loopback
// services of the test's own on the device side: local services that hold, echo, flood, never
// read or never answer a connect. What the teardown does with messages read ahead, how long it
// may take when the service stops reading, and that one stuck local service does not hold up the
// others.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "proxy/client_info.hpp"
#include "proxy/test_host.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/wire.hpp"
#include "proxy/ws_conn.hpp"
#include "proxy/ws_test_server.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using wstest::Certificate;
using wstest::WsServer;
namespace beast = wstest::beast;
namespace websocket = wstest::websocket;
namespace net = wstest::net;

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

int listenLoopback(int backlog, int recvBuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (recvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof recvBuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

std::string targetOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A local service on the device side. Hold: reads and keeps what arrives; Echo: sends back what
// arrives; Flood: writes without end and never reads; NoRead: accepts and never reads (small
// receive buffer); LateRead: waits half a second after the connect before it reads (small
// receive buffer), then counts what it reads. Every connection is watched for the device closing
// it.
class LocalService {
 public:
  enum class Mode { Hold, Echo, Flood, NoRead, LateRead };
  explicit LocalService(Mode m) : mode_(m) {
    fd_ = listenLoopback(64, m == Mode::NoRead || m == Mode::LateRead ? 4096 : 0);
    target_ = targetOf(fd_);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~LocalService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  const std::string& Target() const { return target_; }
  int Accepted() const { return accepted_.load(); }
  int ClosedByDevice() const { return closedByDevice_.load(); }
  size_t Written() const { return written_.load(); }
  size_t Read() const { return read_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (stop_) {
        ::close(c);
        return;
      }
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      ++accepted_;
      if (mode_ != Mode::NoRead) workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    char buf[65536];
    if (mode_ == Mode::Flood) {
      std::string chunk(65536, 'f');
      for (;;) {
        ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        written_ += static_cast<size_t>(n);
      }
    }
    if (mode_ == Mode::LateRead) std::this_thread::sleep_for(500ms);
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n == 0 && !stop_) ++closedByDevice_;
        return;
      }
      read_ += static_cast<size_t>(n);
      if (mode_ == Mode::Echo) (void)!::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  }

  Mode mode_;
  int fd_ = -1;
  std::string target_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closedByDevice_{0};
  std::atomic<size_t> written_{0}, read_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread accepter_;
};

// A listener whose accept queue is full: a connect to it is never answered.
class Unanswering {
 public:
  Unanswering() {
    fd_ = listenLoopback(0);
    target_ = targetOf(fd_);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i < 3; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fill_.push_back(s);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~Unanswering() {
    for (int s : fill_) ::close(s);
    ::close(fd_);
  }
  const std::string& Target() const { return target_; }

 private:
  int fd_ = -1;
  std::string target_;
  std::vector<int> fill_;
};

// What the device sent on the session, as the service read it.
struct Received {
  std::mutex mu;
  std::vector<std::string> closes;  // client identifiers of close messages
  std::map<std::string, std::string> data;
  bool closeFrame = false;

  void record(const std::string& raw) {
    TunnelMessage m = ParseMessage(raw);
    std::lock_guard lk(mu);
    if (m.status != TunnelMessage::Status::Ok) return;
    if (m.type == kTypeData) data[m.clientID] += std::string(m.payload);
    if (m.type == kTypeClose) closes.push_back(m.clientID);
  }
  std::string Data(const std::string& id) {
    std::lock_guard lk(mu);
    return data[id];
  }
  bool Closed(const std::string& id) {
    std::lock_guard lk(mu);
    return std::find(closes.begin(), closes.end(), id) != closes.end();
  }
};

// Sends the messages, then reads (recording) until the device closes the session.
void sendThenRead(WsServer::Ws& ws, const std::vector<std::string>& msgs, Received& rec) {
  ws.binary(true);
  (void)WsServer::Read(ws);  // the opening bytes
  for (const auto& m : msgs) ws.write(net::buffer(m));
  for (;;) {
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    if (ec == websocket::error::closed) {
      std::lock_guard lk(rec.mu);
      rec.closeFrame = true;
      return;
    }
    if (ec) return;
    rec.record(beast::buffers_to_string(b.data()));
  }
}

class TunnelSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    ASSERT_TRUE(std::filesystem::exists(Certificate::Get().cert));
    ::setenv("SSL_CERT_FILE", Certificate::Get().cert.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }
  // Connects to the server and starts the session's reader and writer, as the supervisor does.
  void start(const WsServer& srv) {
    DialOptions o;
    o.url = srv.URL();
    auto c = TunnelConnection::Dial(o);
    ASSERT_TRUE(c.has_value()) << c.error().What();
    d.proxyDone.store(tutil::NewStopSignal());
    d.proxyRunTunnelDone.store(tutil::NewStopSignal());
    d.proxyConn = *c;
    runReaderWriter(d);
  }
  // The service disables the tunnel: the supervisor closes proxyRunTunnelDone.
  void disable() {
    auto done = d.proxyRunTunnelDone.exchange(nullptr);
    if (done) done->Fire();
  }
  // Waits until both tasks of the session have ended.
  bool ended(std::chrono::milliseconds limit = 20s) {
    return waitUntil([&] { return log->Contains("Proxy, tu, stop writer 2") && log->Contains("Proxy, stop reader"); },
                     limit);
  }
  // Log lines after the first line holding fragment.
  std::vector<std::string> linesAfter(const std::string& fragment) {
    auto lines = log->Lines();
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    if (it == lines.end()) return {};
    return std::vector<std::string>(it + 1, lines.end());
  }

  tutil::ScopedLogCapture log;
  proxytest::TestHost d;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TunnelSession, NothingReadAheadIsActedOnAfterTheTeardownBegan) {
  Unanswering dead;
  LocalService held(LocalService::Mode::Hold);
  Received rec;
  // Data for a target that never answers comes first, so a reader that waits for that connect
  // still has the rest read ahead when the tunnel is disabled.
  std::vector<std::string> msgs = {EncodeDataMessage(dead.Target(), "dead", "x")};
  for (const char* id : {"b", "c"}) msgs.push_back(EncodeDataMessage(held.Target(), id, std::string("to ") + id));
  WsServer srv([&](WsServer::Ws& ws) { sendThenRead(ws, msgs, rec); });
  start(srv);
  ASSERT_TRUE(waitUntil([&] { return log->Contains("Proxy, ta, dial, " + dead.Target()); }));
  std::this_thread::sleep_for(300ms);
  disable();
  ASSERT_TRUE(ended()) << log->Text();
  srv.Join();
  // No dial once the clients were cleaned up, and every connection that was opened is closed.
  for (const auto& l : linesAfter("Proxy, tu, client cleanup, finished")) EXPECT_EQ(l.find("Proxy, ta, dial,"), std::string::npos) << l;
  EXPECT_TRUE(waitUntil([&] { return held.ClosedByDevice() == held.Accepted(); }, 3s))
      << held.ClosedByDevice() << " of " << held.Accepted() << " closed\n" << log->Text();
  EXPECT_EQ(ClientCount(d), 0u);
  EXPECT_TRUE(rec.closeFrame);
}

TEST_F(TunnelSession, ALocalServiceThatReadsLateGetsEveryByte) {
  // The service sends 2 MB for a client whose local service starts reading only half a second
  // after its connect: the queue fills past its bound meanwhile, and the reader waits for room
  // instead of ending the client.
  LocalService late(LocalService::Mode::LateRead);
  Received rec;
  std::vector<std::string> msgs;
  std::string chunk(4096, 'l');
  for (int i = 0; i < 512; ++i) msgs.push_back(EncodeDataMessage(late.Target(), "late", chunk));
  WsServer srv([&](WsServer::Ws& ws) { sendThenRead(ws, msgs, rec); });
  start(srv);
  EXPECT_TRUE(waitUntil([&] { return late.Read() == 512u * 4096u; }, 20s)) << late.Read() << "\n" << log->Text();
  EXPECT_FALSE(rec.Closed("late"));
  EXPECT_FALSE(log->Contains("wait for the local service")) << log->Text();
  disable();
  ASSERT_TRUE(ended()) << log->Text();
  srv.Join();
}

TEST_F(TunnelSession, OneStuckLocalServiceDoesNotHoldUpTheOthers) {
  // A connect that is never answered, and a local service that takes a few bytes and then stops
  // reading while the service goes on sending for it (16 MB); then a client of an echo service.
  // The reader waits for the stuck one's queue for the drain wait (short here), then ends it.
  d.clientDrainWait = 500ms;
  Unanswering dead;
  LocalService stalled(LocalService::Mode::NoRead);
  LocalService echo(LocalService::Mode::Echo);
  Received rec;
  std::vector<std::string> msgs = {EncodeDataMessage(dead.Target(), "dead", "x")};
  std::string chunk(4096, 's');
  for (int i = 0; i < 4096; ++i) msgs.push_back(EncodeDataMessage(stalled.Target(), "slow", chunk));
  msgs.push_back(EncodeDataMessage(echo.Target(), "fast", "ping through the tunnel"));
  WsServer srv([&](WsServer::Ws& ws) { sendThenRead(ws, msgs, rec); });
  start(srv);
  EXPECT_TRUE(waitUntil([&] { return rec.Data("fast") == "ping through the tunnel"; }, 20s)) << rec.Data("fast");
  // The stalled client was ended with a close message once its queue stayed over the bound for
  // the drain wait, and the connect that is never answered is still under way.
  EXPECT_TRUE(rec.Closed("slow"));
  EXPECT_TRUE(log->Contains("Proxy, ta, write error, stopping: false, error: ")) << log->Text();
  EXPECT_EQ(log->Count("Proxy, ta, dial error,"), 0) << log->Text();
  EXPECT_FALSE(rec.Closed("fast"));
  disable();
  ASSERT_TRUE(ended()) << log->Text();
  srv.Join();
  EXPECT_EQ(ClientCount(d), 0u);
  EXPECT_EQ(log->Count("Proxy, ta, dial error,"), 0);  // the teardown ended the connect quietly
}

TEST_F(TunnelSession, ClientsPastTheBoundAreRefusedWithACloseMessage) {
  d.maxClients = 3;
  LocalService held(LocalService::Mode::Hold);
  Received rec;
  std::vector<std::string> msgs;
  for (int i = 0; i < 5; ++i) msgs.push_back(EncodeDataMessage(held.Target(), "k" + std::to_string(i), "hi"));
  // The service closes one admitted client; then a new one fits again.
  msgs.push_back(EncodeCloseMessage(held.Target(), "k0"));
  msgs.push_back(EncodeDataMessage(held.Target(), "k5", "hi"));
  WsServer srv([&](WsServer::Ws& ws) { sendThenRead(ws, msgs, rec); });
  start(srv);
  EXPECT_TRUE(waitUntil([&] { return held.Accepted() == 4; })) << held.Accepted();
  EXPECT_TRUE(waitUntil([&] { return rec.Closed("k3") && rec.Closed("k4"); })) << log->Text();
  for (const char* id : {"k0", "k1", "k2", "k5"}) EXPECT_FALSE(rec.Closed(id)) << id;
  EXPECT_EQ(log->Count("Proxy, ta, too many clients, refused, "), 2) << log->Text();
  EXPECT_TRUE(log->Contains("Proxy, ta, too many clients, refused, k3, Len: 3"));
  EXPECT_EQ(ClientCount(d), 3u);
  disable();
  ASSERT_TRUE(ended()) << log->Text();
  srv.Join();
  EXPECT_TRUE(waitUntil([&] { return held.ClosedByDevice() == 4; }, 3s)) << held.ClosedByDevice();
}

TEST_F(TunnelSession, ReadFailuresEndTheSessionWithTheirLogLine) {
  // Print-line items followed by a value: the item's own blank and the separator.
  struct Case {
    const char* what;
    bool dropConnection;  // else: a message of version 2
    const char* line;
  };
  const Case cases[] = {
      {"version 2", false, "Proxy, tu, read invalid schmea,  2"},
      {"connection dropped", true, "Proxy, tu, read error,  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log->Clear();
    WsServer srv([&](WsServer::Ws& ws) {
      ws.binary(true);
      (void)WsServer::Read(ws);
      if (c.dropConnection) {
        beast::get_lowest_layer(ws).shutdown(wstest::tcp::socket::shutdown_both);
        beast::get_lowest_layer(ws).close();
        return;
      }
      std::string m = EncodeCloseMessage("127.0.0.1:1", "v2");
      m[0] = 2;
      ws.write(net::buffer(m));
      beast::flat_buffer b;
      beast::error_code ec;
      ws.read(b, ec);  // until the device closes
    });
    start(srv);
    ASSERT_TRUE(ended()) << log->Text();
    srv.Join();
    bool found = false;
    for (const auto& l : log->Lines()) found = found || l.rfind(c.line, 0) == 0;
    EXPECT_TRUE(found) << log->Text();
  }
}

TEST_F(TunnelSession, AServiceThatStopsReadingCannotHoldTheTeardown) {
  tutil::ScopedFakeClock clock(tutil::Time{} + std::chrono::hours(24 * 365 * 50), /*autoAdvance=*/false);
  LocalService flood(LocalService::Mode::Flood);
  std::atomic<bool> release{false};
  WsServer srv(
      [&](WsServer::Ws& ws) {
        ws.binary(true);
        (void)WsServer::Read(ws);
        std::string m = EncodeDataMessage(flood.Target(), "src", "start");
        ws.write(net::buffer(m));
        // Keep the connection, read nothing more.
        while (!release.load()) std::this_thread::sleep_for(10ms);
      },
      64 * 1024);
  start(srv);
  // The local service's bytes fill the write queue until the clients' writes wait for room.
  ASSERT_TRUE(waitUntil([&] { return flood.Written() > 0; }));
  size_t last = 0;
  for (int quiet = 0, i = 0; quiet < 6 && i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    quiet = flood.Written() == last ? quiet + 1 : 0;
    last = flood.Written();
  }
  disable();
  ASSERT_TRUE(waitUntil([&] { return log->Contains("Proxy, tu, stop writer"); }));
  // The close step waits for the service at most kCloseBound (virtual time), then cuts.
  bool waiting = clock->AwaitWaiters(1);
  EXPECT_TRUE(waiting) << log->Text();
  clock->Advance(kCloseBound);
  bool done = ended(10s);
  EXPECT_TRUE(done) << log->Text();
  EXPECT_TRUE(log->Contains("Proxy, tu, unable to write close, i/o timeout")) << log->Text();
  if (done) {
    EXPECT_EQ(d.proxyConn, nullptr);
  }
  EXPECT_EQ(ClientCount(d), 0u);
  release = true;
  srv.Join();
  if (!done) {
    ended(30s);  // a teardown that waited for the service ends once the service lets go
  }
}

}  // namespace
}  // namespace proxy
