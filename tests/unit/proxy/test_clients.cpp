// The client registry and the tunnelled TCP clients against loopback servers, the tunnel URL,
// the proxy choice from the environment and the connection error classes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "proxy/client_info.hpp"
#include "proxy/local_peers.hpp"
#include "proxy/test_host.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/ws_conn.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace proxy {
namespace {

// A loopback listener on a system-chosen port.
struct Listener {
  // The descriptor stays -1 until the constructor runs; the destructor uses that value to tell
  // whether there is anything to close.
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The bind left the port at 0, so the kernel picked a free one. Reading the address back is
    // the only way to learn it, and it has to happen after the bind.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // With a backlog the kernel completes connects by itself, so a client can connect before the
    // test calls Accept.
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port); }
  int Accept() { return ::accept(fd, nullptr, nullptr); }
};

// Blocks until at least want bytes have arrived, or until the peer closes or an error occurs. TCP
// may split the data, hence the loop. The result can be shorter than want, and longer too, because
// each recv takes whatever fits in the buffer.
std::string recvSome(int fd, size_t want) {
  std::string out;
  char buf[1024];
  while (out.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Polls up to 500 times at 10 ms, about 5 seconds, for effects that happen on other threads. The
// condition is checked once more after the last sleep.
bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(TunnelRegistry, GetCreatesOnceRemoveKeepsOrder) {
  proxytest::TestHost d;
  tutil::ScopedLogCapture log;
  auto a = GetClientInfo(d, "a");
  auto b = GetClientInfo(d, "b");
  auto c = GetClientInfo(d, "c");
  EXPECT_EQ(GetClientInfo(d, "b"), b);  // same entry, not a second one
  EXPECT_EQ(ClientCount(d), 3u);
  EXPECT_FALSE(b->HasConn());
  EXPECT_FALSE(b->isStopping.load());

  RemoveClientInfo(d, *b);
  ASSERT_EQ(d.clientInfos.size(), 2u);
  EXPECT_EQ(d.clientInfos[0], a);
  EXPECT_EQ(d.clientInfos[1], c);
  EXPECT_EQ(log->Count("Unable to remove"), 0);

  RemoveClientInfo(d, *b);  // second time, others remain: logged
  EXPECT_TRUE(log->Contains("Unable to remove ClientId: b, Len: 2"));
  RemoveClientInfo(d, *a);
  RemoveClientInfo(d, *c);
  log->Clear();
  RemoveClientInfo(d, *c);  // empty registry: nothing logged
  EXPECT_EQ(log->Count("Unable to remove"), 0);
  // Identifiers compare exactly.
  auto x = GetClientInfo(d, "X");
  EXPECT_NE(GetClientInfo(d, "x"), x);
  EXPECT_EQ(ClientCount(d), 2u);
}

TEST(TunnelRegistry, ALateEndOfAnOldEntryLeavesItsSuccessorAlone) {
  // The service closed "x" (its entry went) and at once sent new data for "x" (a fresh entry);
  // then the old entry's connection ends on the device side. Only the old entry may go.
  proxytest::TestHost d;
  tutil::ScopedLogCapture log;
  Listener srv;
  auto old = GetClientInfo(d, "x");
  RemoveClientInfo(d, *old);
  auto fresh = GetClientInfo(d, "x");
  ASSERT_NE(old, fresh);
  ASSERT_TRUE(fresh->SendData("new stream", srv.Target()));
  int s = srv.Accept();
  ASSERT_GE(s, 0);
  EXPECT_EQ(recvSome(s, 10), "new stream");

  old->endClient("read", ConnError::Eof());
  ASSERT_EQ(ClientCount(d), 1u);
  EXPECT_EQ(d.clientInfos[0], fresh);
  EXPECT_TRUE(fresh->HasConn());
  EXPECT_FALSE(fresh->isStopping.load());
  // The fresh entry is still the registry's, so the session's teardown closes its connection.
  fresh->isStopping.store(true);
  fresh->CloseConn();
  EXPECT_EQ(recvSome(s, 1), "");
  ::close(s);
}

TEST(TunnelClient, SendDataDialsWritesAndLocalCloseEndsClient) {
  proxytest::TestHost d;  // no tunnel connection: the close message cannot be sent
  tutil::ScopedLogCapture log;
  Listener srv;
  auto c = GetClientInfo(d, "c1");
  ASSERT_TRUE(c->SendData("hello", srv.Target()));
  int s = srv.Accept();
  ASSERT_GE(s, 0);
  EXPECT_EQ(recvSome(s, 5), "hello");
  // The bytes have reached the server, so the connect is known to have finished by now.
  EXPECT_TRUE(c->HasConn());
  ASSERT_TRUE(c->SendData(" again", srv.Target()));  // no second dial
  EXPECT_EQ(recvSome(s, 6), " again");
  EXPECT_EQ(log->Count("Proxy, ta, dial,"), 1);

  ::close(s);  // the local side ends: the client is ended and removed
  EXPECT_TRUE(waitUntil([&] { return ClientCount(d) == 0; }));
  // The reader ends on another thread, so the checks below wait for its stop line first.
  EXPECT_TRUE(waitUntil([&] { return log->Contains("Proxy, ta, reader stop"); }));
  EXPECT_TRUE(log->Contains("Proxy, ta, read, EOF"));
  EXPECT_TRUE(c->isStopping.load());
  EXPECT_FALSE(c->HasConn());
}

TEST(TunnelClient, RefusedTargetKeepsEntryAndRetries) {
  proxytest::TestHost d;
  tutil::ScopedLogCapture log;
  std::string target;
  {
    // Binding and then closing a listener gives a port that was valid a moment ago and now has
    // nobody listening.
    Listener gone;
    target = gone.Target();
  }  // closed: connections are refused
  auto c = GetClientInfo(d, "r");
  // The connect runs on the clients' io thread: SendData queues and returns.
  EXPECT_TRUE(c->SendData("x", target));
  // The first failure has to be logged before the next send, so that the second send starts its
  // own dial instead of joining one still under way.
  EXPECT_TRUE(waitUntil([&] { return log->Count("Proxy, ta, dial error,") == 1; }));
  EXPECT_TRUE(c->SendData("y", target));
  EXPECT_TRUE(waitUntil([&] { return log->Count("Proxy, ta, dial error,") == 2; }));
  // The comma in the fragment keeps the "dial error," lines out of this count: two attempts, two
  // matches.
  EXPECT_EQ(log->Count("Proxy, ta, dial,"), 2);
  EXPECT_TRUE(log->Contains("refused"));
  EXPECT_EQ(ClientCount(d), 1u);
  EXPECT_FALSE(c->HasConn());
  // Without a port the target fails in the call itself, unlike a refused connect, which shows up
  // later in the log.
  EXPECT_FALSE(c->SendData("z", "no-port-here"));
}

TEST(TunnelClient, ClosingFromTheServiceSideSendsNothingBack) {
  proxytest::TestHost d;
  tutil::ScopedLogCapture log;
  Listener srv;
  auto c = GetClientInfo(d, "k");
  ASSERT_TRUE(c->SendData("1", srv.Target()));
  int s = srv.Accept();
  ASSERT_GE(s, 0);
  EXPECT_EQ(recvSome(s, 1), "1");
  c->isStopping.store(true);
  c->CloseConn();
  c->CloseConn();  // a second close finds no connection
  RemoveClientInfo(d, *c);
  EXPECT_EQ(recvSome(s, 10), "");  // the end of the stream
  EXPECT_TRUE(waitUntil([&] { return log->Contains("Proxy, ta, reader stop"); }));
  EXPECT_EQ(log->Count("EOF"), 0);  // not ended as a device-side close
  ::close(s);
  // The next data with that identifier makes a fresh entry, which dials again.
  auto again = GetClientInfo(d, "k");
  EXPECT_NE(again, c);
  EXPECT_TRUE(again->SendData("2", srv.Target()));
  int s2 = srv.Accept();
  EXPECT_EQ(recvSome(s2, 1), "2");
  // An ended entry (the session's teardown took it away) takes no new connection.
  EXPECT_FALSE(c->SendData("3", srv.Target()));
  EXPECT_FALSE(c->HasConn());
  EXPECT_TRUE(log->Contains("Proxy, ta, write error, stopping: true, error: client connection already closed"));
  EXPECT_EQ(log->Count("Proxy, ta, dial,"), 2);
  again->CloseConn();
  ::close(s2);
}

TEST(TunnelClient, BacklogsAreBoundedPerClientAndForTheTunnel) {
  // Connects that are never answered keep every byte in the clients' backlogs. Caps: 100 KiB for
  // the tunnel, 50 KiB per client. A message for an empty backlog always goes; past the tunnel's
  // cap the client holding the most is ended; past its own cap the receiver is.
  proxytest::TestHost d;
  d.tunnelBacklogCap = 100 * 1024;
  d.clientBacklogCap = 50 * 1024;
  tutil::ScopedLogCapture log;
  peers::Unanswering dead;
  struct Step {
    const char* client;
    size_t kib;
    bool accepted;
    const char* ended;  // the client ended by this step, with the log line's end
    size_t totalKib;    // the tunnel's backlog afterwards
  };
  const Step steps[] = {
      {"a", 40, true, nullptr, 40},
      {"b", 30, true, nullptr, 70},
      {"b", 20, true, nullptr, 90},  // b at its cap exactly
      {"c", 20, true, "b: the tunnel's backlog would pass 102400 bytes, 51200 bytes dropped", 60},
      {"a", 20, false, "a: its backlog would pass 51200 bytes, 61440 bytes dropped", 20},
      {"e", 300, true, "c: the tunnel's backlog would pass 102400 bytes, 20480 bytes dropped", 300},
      {"e", 1, false, "e: the tunnel's backlog would pass 102400 bytes, 307201 bytes dropped", 0},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.client) + " +" + std::to_string(st.kib) + " KiB");
    log->Clear();
    const size_t bytes = st.kib == 1 ? 1 : st.kib * 1024;
    auto c = GetClientInfo(d, st.client);
    EXPECT_EQ(c->SendData(std::string(bytes, 'x'), dead.Target()).has_value(), st.accepted);
    EXPECT_EQ(d.clientBacklogBytes.load(), st.totalKib * 1024);
    if (st.ended != nullptr) {
      EXPECT_EQ(log->Count(std::string("Proxy, ta, write error, stopping: false, error: client ") + st.ended), 1) << log->Text();
      EXPECT_EQ(log->Count("bytes dropped"), 1);
    } else {
      EXPECT_EQ(log->Count("bytes dropped"), 0) << log->Text();
    }
  }
  EXPECT_EQ(ClientCount(d), 0u);  // every client was ended and removed
  EXPECT_EQ(log->Count("Proxy, ta, dial error,"), 0);
}

TEST(TunnelClient, DataInFlightForAClientEndedAtACapIsDropped) {
  // Until no data came for it for kEndedClientQuiet, or the service closes it.
  tutil::ScopedFakeClock clock(tutil::Time{} + std::chrono::hours(24 * 365 * 50), /*autoAdvance=*/false);
  proxytest::TestHost d;
  d.clientBacklogCap = 1024;
  tutil::ScopedLogCapture log;
  peers::Unanswering dead;
  for (const char* id : {"p", "q"}) {
    auto c = GetClientInfo(d, id);
    ASSERT_TRUE(c->SendData(std::string(1000, 'x'), dead.Target()));
    ASSERT_FALSE(c->SendData(std::string(1000, 'x'), dead.Target()));
  }
  EXPECT_FALSE(DropsInFlightData(d, "never-ended"));
  const auto step = kEndedClientQuiet - std::chrono::seconds(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(DropsInFlightData(d, "p")) << i;  // data keeps coming: the quiet time starts again
    clock->Advance(step);
  }
  clock->Advance(std::chrono::seconds(1));  // a whole quiet time without data
  EXPECT_FALSE(DropsInFlightData(d, "p"));
  EXPECT_FALSE(DropsInFlightData(d, "p"));
  ForgetEndedClient(d, "q");  // the service closed q
  EXPECT_FALSE(DropsInFlightData(d, "q"));
}

TEST(TunnelClient, SendProxyDataWithoutTunnel) {
  proxytest::TestHost d;
  // Built directly, so this client is not in the registry.
  ClientInfo c(d, "z");
  // Sending fails both with a 3-byte payload and with no payload at all, as the host has no tunnel
  // connection.
  EXPECT_FALSE(SendProxyData(d, "a:1", std::string_view("abc"), 3, c));
  EXPECT_FALSE(SendProxyData(d, "a:1", std::nullopt, 0, c));
}

// A timeout, a would-block result and an interrupted call count as recoverable. An empty error,
// end of stream, a reset and a broken pipe do not.
TEST(TunnelConnErrors, Recoverable) {
  EXPECT_FALSE(isRecoverableConnError(ConnError{}));
  EXPECT_FALSE(isRecoverableConnError(ConnError::Eof()));
  EXPECT_TRUE(isRecoverableConnError(ConnError::FromErrno(ETIMEDOUT)));
  EXPECT_TRUE(isRecoverableConnError(ConnError::FromErrno(EAGAIN)));
  EXPECT_TRUE(isRecoverableConnError(ConnError::FromErrno(EINTR)));
  EXPECT_FALSE(isRecoverableConnError(ConnError::FromErrno(ECONNRESET)));
  EXPECT_FALSE(isRecoverableConnError(ConnError::FromErrno(EPIPE)));
}

TEST(TunnelTarget, URLAndHeader) {
  struct Case {
    std::string base;
    std::optional<std::string> zdid, token;
    std::string url, auth;
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443", "zd1", "tok", "wss://127.0.0.1:8443/proxy/request-tunnel?zdid=zd1", "Bearer tok"},
      {"https://streams.example.invalid/", "zd1", "tok", "wss://streams.example.invalid/proxy/request-tunnel?zdid=zd1",
       "Bearer tok"},
      {"https://u:p@[::1]:9000/base", "a&b=c", std::nullopt, "wss://[::1]:9000/proxy/request-tunnel?zdid=a%26b%3Dc", ""},
      {"https://127.0.0.1:1", std::nullopt, "tok", "wss://127.0.0.1:1/proxy/request-tunnel", ""},
  };
  for (const auto& c : cases) {
    auto t = buildTunnelTarget(c.base, c.zdid, c.token);
    ASSERT_TRUE(t) << c.base;
    EXPECT_EQ(t->url, c.url);
    EXPECT_EQ(t->authorization, c.auth);
  }
  EXPECT_FALSE(buildTunnelTarget("127.0.0.1:8443", "z", "t"));
  EXPECT_FALSE(buildTunnelTarget("https://", "z", "t"));
  EXPECT_FALSE(buildTunnelTarget("https://bad host/", "z", "t"));
  // The error goes to the log: the password of a refused URL is masked.
  auto refused = buildTunnelTarget("https://u:s3cret@bad host/", "z", "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What().find("s3cret"), std::string::npos) << refused.error().What();
  EXPECT_NE(refused.error().What().find("u:xxxxx@"), std::string::npos) << refused.error().What();
}

TEST(TunnelWanted, NeedsEnabledAndProvisioned) {
  proxytest::TestHost d;
  // Each nested optional has to be filled before the next level can be reached; only the state
  // varies between cases.
  auto withTunnel = [](std::optional<std::string> state) {
    auto r = std::make_shared<zindorapisv2::DevicePingResponse>();
    r->Device.emplace();
    r->Device->Config.emplace();
    r->Device->Config->Tunnel.emplace();
    r->Device->Config->Tunnel->EnabledState = std::move(state);
    return r;
  };
  d.devicePingResponseStable.store(withTunnel("Enabled"));
  EXPECT_FALSE(tunnelWanted(d));  // not provisioned
  // An identifier without a token does not count as provisioned.
  d.identity.store(proxy::TunnelIdentity{std::nullopt, "zd", std::nullopt});
  EXPECT_FALSE(tunnelWanted(d));
  d.identity.store(proxy::TunnelIdentity{std::nullopt, "zd", "tok"});
  EXPECT_TRUE(tunnelWanted(d));
  // The state is compared exactly, so lower-case "enabled" does not turn the tunnel on. The
  // identity stays complete from here on, which leaves the response as the only cause of each
  // false.
  for (const char* s : {"Disabled", "enabled", ""}) {
    d.devicePingResponseStable.store(withTunnel(s));
    EXPECT_FALSE(tunnelWanted(d)) << s;
  }
  d.devicePingResponseStable.store(withTunnel(std::nullopt));
  EXPECT_FALSE(tunnelWanted(d));
  // With no ping response stored, the answer is false as well.
  d.devicePingResponseStable.store(nullptr);
  EXPECT_FALSE(tunnelWanted(d));
}

}  // namespace
}  // namespace proxy
