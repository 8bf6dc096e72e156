// A whole tunnel session (reader and writer tasks over a real TLS WebSocket) against loopback
// services of the test's own on the device side: local services that hold, echo, flood, never
// read or never answer a connect. What the teardown does with messages that arrive meanwhile, how
// long it may take when the service stops reading, and that no stuck, slow or huge local stream
// and no congested uplink holds up the others.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "proxy/client_info.hpp"
#include "proxy/local_peers.hpp"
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
using peers::listenLoopback;
using peers::targetOf;
using peers::Unanswering;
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

// A local service on the device side. Hold: reads and keeps what arrives; Echo: sends back what
// arrives; Flood: writes without end and never reads; NoRead: accepts and never reads (small
// receive buffer); LateRead: waits half a second after the connect before it reads (small
// receive buffer), then counts what it reads; Gated: the same, but it starts reading when the
// test opens the gate. Every connection is watched for the device closing it.
class LocalService {
 public:
  enum class Mode { Hold, Echo, Flood, NoRead, LateRead, Gated };
  explicit LocalService(Mode m) : mode_(m) {
    fd_ = listenLoopback(64, m == Mode::NoRead || m == Mode::LateRead || m == Mode::Gated ? 4096 : 0);
    target_ = targetOf(fd_);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~LocalService() {
    stop_ = true;
    OpenGate();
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
  void OpenGate() {
    std::lock_guard lk(mu_);
    gateOpen_ = true;
    gateCv_.notify_all();
  }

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
    if (mode_ == Mode::Gated) {
      std::unique_lock lk(mu_);
      gateCv_.wait(lk, [&] { return gateOpen_; });
    }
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
  std::condition_variable gateCv_;
  bool gateOpen_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread accepter_;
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
void sendThenRead(WsServer::Ws& ws, const std::vector<std::string>& msgs, Received& rec, bool opening = true) {
  ws.binary(true);
  if (opening) (void)WsServer::Read(ws);  // the opening bytes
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

// What a flooding local service has written once it stopped getting rid of bytes (no change for
// 300 ms; real time, at most about 10 s).
size_t writtenOnceStalled(const LocalService& flood) {
  size_t last = 0;
  for (int quiet = 0, i = 0; quiet < 6 && i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    quiet = flood.Written() == last ? quiet + 1 : 0;
    last = flood.Written();
  }
  return last;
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
  // Ends the session under a manual fake clock: the teardown's bounded waits need virtual time.
  void finish(tutil::FakeClock& clock) {
    disable();
    for (int i = 0; i < 100 && !ended(100ms); ++i) clock.Advance(kCloseBound);
    EXPECT_TRUE(ended(1s)) << log->Text();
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
  // Data for a target that never answers comes first, so a reader that waited for that connect
  // would still have the rest to act on when the tunnel is disabled.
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
  // after its connect: they wait for it meanwhile (under the client's cap), and none is lost.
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
  // The local service's bytes fill the write queue until its client's reads pause for room.
  ASSERT_TRUE(waitUntil([&] { return flood.Written() > 0; }));
  (void)writtenOnceStalled(flood);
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

// A clock that stands still unless the test moves it: nothing in these tests may wait for time
// to pass, so a tunnel that waits for a local service shows up as a tunnel that stops.
constexpr auto kEpoch = tutil::Time{} + std::chrono::hours(24 * 365 * 50);

double millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(TunnelSession, OneStuckLocalServiceDoesNotHoldUpTheOthers) {
  // A connect that is never answered, then 16 MiB for a local service that takes nothing, then a
  // WebSocket ping and a few bytes for an echo service. The stuck client is ended once its backlog
  // passes its cap, its data still in flight is dropped (no second connection gets the middle of
  // its stream), the ping and the echo are answered, and the connect is still under way.
  tutil::ScopedFakeClock clock(kEpoch, /*autoAdvance=*/false);
  Unanswering dead;
  LocalService stuck(LocalService::Mode::NoRead);
  LocalService echo(LocalService::Mode::Echo);
  Received rec;
  const std::string hello = "ping through the tunnel";
  std::atomic<double> consumedMs{-1}, roundTripMs{-1}, pongMs{-1};
  std::atomic<bool> secondStream{false};
  WsServer srv([&](WsServer::Ws& ws) {
    ws.binary(true);
    (void)WsServer::Read(ws);
    ws.write(net::buffer(EncodeDataMessage(dead.Target(), "dead", "x")));
    std::chrono::steady_clock::time_point pingAt;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && pongMs < 0) pongMs = millisSince(pingAt);
    });
    const std::string chunk(4096, 's');
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4096; ++i) ws.write(net::buffer(EncodeDataMessage(stuck.Target(), "stuck", chunk)));
    consumedMs = millisSince(t0);
    pingAt = std::chrono::steady_clock::now();
    ws.ping({});
    auto sentAt = std::chrono::steady_clock::now();
    ws.write(net::buffer(EncodeDataMessage(echo.Target(), "fast", hello)));
    // Read until the echo came back, the pong arrived and the stuck client's close was seen; a
    // pong that comes last is waited for with further echoes.
    std::string expect = hello;
    for (int nudges = 0; nudges < 50;) {
      beast::flat_buffer b;
      beast::error_code ec;
      ws.read(b, ec);
      if (ec) return;
      rec.record(beast::buffers_to_string(b.data()));
      if (rec.Data("fast") != expect) continue;
      if (roundTripMs < 0) roundTripMs = millisSince(sentAt);
      if (pongMs >= 0 && rec.Closed("stuck")) break;
      ++nudges;
      expect += "+";
      ws.write(net::buffer(EncodeDataMessage(echo.Target(), "fast", "+")));
    }
    while (!secondStream.load()) std::this_thread::sleep_for(10ms);
    ws.write(net::buffer(EncodeCloseMessage(stuck.Target(), "stuck")));
    ws.write(net::buffer(EncodeDataMessage(stuck.Target(), "stuck", "a new stream")));
    sendThenRead(ws, {}, rec, /*opening=*/false);
  });
  start(srv);
  bool answered = waitUntil([&] { return roundTripMs >= 0 && pongMs >= 0; }, 30s);
  std::printf("stuck client: 16 MiB taken from the WebSocket in %.0f ms; echo round trip %.1f ms; pong after %.1f ms\n",
              consumedMs.load(), roundTripMs.load(), pongMs.load());
  EXPECT_TRUE(answered) << log->Text();
  EXPECT_TRUE(waitUntil([&] { return rec.Closed("stuck"); }, 5s));
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(std::count(rec.closes.begin(), rec.closes.end(), "stuck"), 1);
  }
  EXPECT_FALSE(rec.Closed("fast"));
  EXPECT_FALSE(rec.Closed("dead"));
  EXPECT_EQ(log->Count("Proxy, ta, dial error,"), 0) << log->Text();
  EXPECT_EQ(stuck.Accepted(), 1);
  EXPECT_EQ(log->Count("Proxy, ta, dial, " + stuck.Target()), 1) << log->Text();
  // One line tells who was ended and what was dropped.
  int ending = 0;
  for (const auto& l : log->Lines()) {
    if (l.find("Proxy, ta, write error, stopping: false, error: ") == 0 && l.find("stuck") != std::string::npos &&
        l.find("bytes dropped") != std::string::npos)
      ++ending;
  }
  EXPECT_EQ(ending, 1) << log->Text();

  // Once the service has closed the identifier too, new data for it is a new stream: it dials.
  secondStream = true;
  EXPECT_TRUE(waitUntil([&] { return stuck.Accepted() == 2; }, 10s)) << log->Text();
  finish(*clock);
  srv.Join();
  EXPECT_EQ(ClientCount(d), 0u);
  EXPECT_EQ(log->Count("Proxy, ta, dial error,"), 0);  // the teardown ended the connect quietly
}

TEST_F(TunnelSession, ASlowLocalServiceLosesNothingWhileItsBacklogStaysUnderTheCap) {
  // 4 MiB (the client cap's worth) for a local service that takes nothing for a virtual minute and
  // then reads it all: a pause is no reason to end a client whose backlog fits.
  tutil::ScopedFakeClock clock(kEpoch, /*autoAdvance=*/false);
  LocalService slow(LocalService::Mode::Gated);
  Received rec;
  constexpr size_t kBytes = 4u << 20;
  std::atomic<bool> allSent{false};
  WsServer srv([&](WsServer::Ws& ws) {
    ws.binary(true);
    (void)WsServer::Read(ws);
    const std::string chunk(4096, 'q');
    for (size_t i = 0; i < kBytes / chunk.size(); ++i) ws.write(net::buffer(EncodeDataMessage(slow.Target(), "slow", chunk)));
    allSent = true;
    sendThenRead(ws, {}, rec, /*opening=*/false);
  });
  start(srv);
  ASSERT_TRUE(waitUntil([&] { return allSent.load(); }, 20s)) << log->Text();
  for (int i = 0; i < 6; ++i) {
    clock->Advance(10s);
    std::this_thread::sleep_for(100ms);
  }
  slow.OpenGate();
  EXPECT_TRUE(waitUntil([&] { return slow.Read() == kBytes; }, 20s)) << slow.Read() << "\n" << log->Text();
  EXPECT_FALSE(rec.Closed("slow"));
  EXPECT_EQ(slow.Accepted(), 1);
  EXPECT_EQ(log->Count("Proxy, ta, write error"), 0) << log->Text();
  finish(*clock);
  srv.Join();
}

TEST_F(TunnelSession, AMessageOfAnySizeReachesAClientWithAnEmptyBacklog) {
  // Message sizes that the WebSocket accepts: over the old 256 KiB queue, and over a client's cap.
  const size_t sizes[] = {307200, 5u << 20};
  std::vector<std::unique_ptr<LocalService>> services;
  std::vector<std::string> msgs;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    services.push_back(std::make_unique<LocalService>(LocalService::Mode::Hold));
    msgs.push_back(EncodeDataMessage(services[i]->Target(), "big" + std::to_string(i), std::string(sizes[i], 'b')));
  }
  Received rec;
  WsServer srv([&](WsServer::Ws& ws) { sendThenRead(ws, msgs, rec); });
  start(srv);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_TRUE(waitUntil([&] { return services[i]->Read() == sizes[i]; }, 20s))
        << sizes[i] << ": " << services[i]->Read() << " delivered\n" << log->Text();
    EXPECT_FALSE(rec.Closed("big" + std::to_string(i))) << sizes[i];
  }
  disable();
  ASSERT_TRUE(ended()) << log->Text();
  srv.Join();
}

TEST_F(TunnelSession, ACongestedUplinkPausesLocalReadsAndMovesEveryoneElsesBytes) {
  // The service stops reading the WebSocket while a local service floods its client: the device
  // stops reading that local service (bounded memory), and bytes for another client still move.
  LocalService flood(LocalService::Mode::Flood);
  LocalService other(LocalService::Mode::Hold);
  Received rec;
  std::atomic<int> phase{0};  // 1: send for the other client; 2: read again
  WsServer srv(
      [&](WsServer::Ws& ws) {
        ws.binary(true);
        (void)WsServer::Read(ws);
        ws.write(net::buffer(EncodeDataMessage(flood.Target(), "src", "start")));
        while (phase.load() < 1) std::this_thread::sleep_for(10ms);
        ws.write(net::buffer(EncodeDataMessage(other.Target(), "other", "downstream bytes")));
        while (phase.load() < 2) std::this_thread::sleep_for(10ms);
        sendThenRead(ws, {}, rec, /*opening=*/false);
      },
      64 * 1024);
  start(srv);
  ASSERT_TRUE(waitUntil([&] { return flood.Written() > 0; }));
  const size_t last = writtenOnceStalled(flood);
  EXPECT_LT(last, 24u * 1024 * 1024);  // the flood was paused, not buffered without end
  phase = 1;
  EXPECT_TRUE(waitUntil([&] { return other.Read() == 16; }, 10s)) << other.Read() << "\n" << log->Text();
  phase = 2;
  // Once the service reads again, the paused client goes on.
  EXPECT_TRUE(waitUntil([&] { return flood.Written() > last + (8u << 20); }, 20s)) << flood.Written() << " after " << last;
  EXPECT_FALSE(rec.Closed("src"));
  EXPECT_FALSE(rec.Closed("other"));
  disable();
  ASSERT_TRUE(ended()) << log->Text();
  srv.Join();
}

}  // namespace
}  // namespace proxy
