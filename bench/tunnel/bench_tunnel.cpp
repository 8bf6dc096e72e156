// Throughput through the tunnel (one way through one client connection and through 8 client
// connections at once, in each direction), the CPU time the device side spends per byte, and the
// round-trip time of a 1-byte ping-pong, beside the same bytes over a TLS relay: two socat
// processes (plain -> TLS -> plain), once with socat's default 8 KB blocks and once with 64 KB
// blocks. The tunnel carries every client over one WebSocket, so one TLS stream is its limit: the
// 8-client figures are set beside the relay's one TLS connection carrying the same total, and
// beside 8 relay connections (what 8 clients behind a TLS relay get; one WebSocket runs on one
// core, so that one has no goal). The CPU figures compare the tunnel's threads (named "proxy-...")
// with the relay's device end (the socat that terminates TLS and talks to the local service), in
// nanoseconds of CPU per byte. The relays listen with a backlog of 64 (socat's default of 5
// stalls 8 connects at once by a second). A direct loopback TCP connection is printed once for
// reference. Everything runs on 127.0.0.1: the service side of the tunnel is a WebSocket server
// inside this program, the device side runs the worker's own tunnel code on the worker's
// allocator (jemalloc with its built-in settings; MALLOC_CONF may change one for a comparison).
//   bench_tunnel [rounds] [megabytes per transfer]
// Each round runs every case over the tunnel and the two relays in turn; the service closes its
// clients at the end of each case, as a user's session would. Lines
// "ROW<TAB>figure<TAB>unit<TAB>ours<TAB>anchor" carry each round's figures for scripts/bench.sh.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <thread>
#include <vector>

#include "proxy/tunnel.hpp"
#include "proxy/wire.hpp"
#include "settings/worker_settings.hpp"
#include "tutil/log.hpp"
#include "tutil/process.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zindor-apis-v2/models/models.hpp"
#include "zsw/allocator.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

size_t kTotal = 100u * 1000u * 1000u;
constexpr int kParallel = 8;
constexpr int kPings = 2000;

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  ::listen(fd, 64);
  return fd;
}

// A port nobody listens on, never one handed out before: two ports picked one after the other
// can otherwise be the same, and a relay listening on the port it forwards to feeds itself.
int freePort() {
  static std::set<int> handedOut;
  for (;;) {
    int port = 0;
    ::close(listenLoopback(port));
    if (handedOut.insert(port).second) return port;
  }
}

// The relays' process groups (each socat leads one, with the children it forks per connection),
// ended at exit and on a terminating signal.
constexpr int kMaxRelays = 64;
std::atomic<pid_t> relayGroups[kMaxRelays];
std::atomic<int> relayCount{0};

void stopRelays() {
  for (int i = 0; i < relayCount.load(); ++i) {
    pid_t p = relayGroups[i].load();
    if (p > 0) ::kill(-p, SIGTERM);
  }
}

extern "C" void onTerminate(int sig) {
  stopRelays();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 0; i < 200 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Nanoseconds that a thread (or a process's main thread) ran, from its schedstat under /proc.
uint64_t ranNs(const std::filesystem::path& dir) {
  std::ifstream f(dir / "schedstat");
  uint64_t ns = 0;
  f >> ns;
  return ns;
}

// CPU seconds of this process's threads whose name starts with "proxy-" (the tunnel's own).
double tunnelCpuSeconds() {
  uint64_t ns = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("proxy-", 0) == 0) ns += ranNs(task.path());
  }
  return static_cast<double>(ns) / 1e9;
}

// CPU seconds of a relay process and of its running per-connection children (socat forks one
// for each connection, which ends with it: sample while the connections are open).
double relayCpuSeconds(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  uint64_t ns = ranNs(proc);
  std::ifstream children(proc / "task" / std::to_string(pid) / "children");
  for (pid_t child; children >> child;) ns += ranNs("/proc/" + std::to_string(child));
  return static_cast<double>(ns) / 1e9;
}

// Device-side local servers. Each accepted connection is served on its own thread.
enum class Mode { Sink, Source, Echo };
struct LocalServer {
  Mode mode;
  size_t sourceBytes;
  int fd, port = 0;
  std::atomic<size_t> sunk{0};
  LocalServer(Mode m, size_t n = 0) : mode(m), sourceBytes(n) {
    fd = listenLoopback(port);
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }
  void serve(int c) {
    std::vector<char> buf(65536, 'x');
    if (mode == Mode::Source) {
      char first;
      (void)::recv(c, &first, 1, 0);  // wait for the go byte
      size_t left = sourceBytes;
      while (left > 0) {
        size_t n = std::min(left, buf.size());
        writeAll(c, buf.data(), n);
        left -= n;
      }
      ::shutdown(c, SHUT_WR);
    }
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (mode == Mode::Sink) sunk += static_cast<size_t>(n);
      if (mode == Mode::Echo) writeAll(c, buf.data(), static_cast<size_t>(n));
    }
    ::close(c);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port); }
};

// ---- direct / relay baselines over plain TCP to a port ----
Clock::duration plainToSink(int port, LocalServer& sink, size_t total) {
  sink.sunk = 0;
  std::vector<char> buf(65536, 'y');
  auto t0 = Clock::now();
  int fd = dialLoopback(port);
  for (size_t left = total; left > 0;) {
    size_t n = std::min(left, buf.size());
    writeAll(fd, buf.data(), n);
    left -= n;
  }
  while (sink.sunk.load() < total) std::this_thread::yield();
  auto d = Clock::now() - t0;
  ::close(fd);
  return d;
}

// beforeClose runs once every byte arrived, while the connections are still open.
Clock::duration plainToSinkConns(int port, LocalServer& sink, int conns, size_t perConn,
                                 const std::function<void()>& beforeClose) {
  sink.sunk = 0;
  const size_t total = perConn * static_cast<size_t>(conns);
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  std::vector<int> fds(static_cast<size_t>(conns), -1);
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([port, perConn, &fds, i] {
      std::vector<char> buf(65536, 'y');
      int fd = dialLoopback(port);
      fds[static_cast<size_t>(i)] = fd;
      for (size_t left = perConn; left > 0;) {
        size_t n = std::min(left, buf.size());
        writeAll(fd, buf.data(), n);
        left -= n;
      }
    });
  }
  for (auto& t : ts) t.join();
  while (sink.sunk.load() < total) std::this_thread::yield();
  auto d = Clock::now() - t0;
  beforeClose();
  for (int fd : fds) ::close(fd);
  return d;
}

// beforeClose runs once every byte arrived, while the connections are still open.
Clock::duration plainFromSource(int port, int conns, size_t perConn, const std::function<void()>& beforeClose = [] {}) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  std::vector<int> fds(static_cast<size_t>(conns), -1);
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([port, perConn, &fds, i] {
      int fd = dialLoopback(port);
      fds[static_cast<size_t>(i)] = fd;
      writeAll(fd, "g", 1);
      std::vector<char> buf(65536);
      size_t got = 0;
      while (got < perConn) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
  }
  for (auto& t : ts) t.join();
  auto d = Clock::now() - t0;
  beforeClose();
  for (int fd : fds) ::close(fd);
  return d;
}

Clock::duration plainPingPong(int port) {
  int fd = dialLoopback(port);
  char b = 'p';
  auto t0 = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    writeAll(fd, &b, 1);
    if (::recv(fd, &b, 1, 0) != 1) break;
  }
  auto d = Clock::now() - t0;
  ::close(fd);
  return d / kPings;
}

// ---- the service side of the tunnel ----
struct TunnelServer {
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::optional<websocket::stream<beast::ssl_stream<tcp::socket>>> ws;
  int port = 0;

  TunnelServer(const std::string& cert, const std::string& key) {
    tls.use_certificate_chain_file(cert);
    tls.use_private_key_file(key, ssl::context::pem);
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }
  void Accept() {
    tcp::socket s(ioc);
    acceptor.accept(s);
    s.set_option(tcp::no_delay(true));
    ws.emplace(std::move(s), tls);
    ws->next_layer().handshake(ssl::stream_base::server);
    ws->accept();
    ws->binary(true);
    ws->read_message_max(64 * 1024 * 1024);
    Read();  // the opening bytes
  }
  void Send(const std::string& msg) { ws->write(net::buffer(msg)); }
  std::string Read() {
    beast::flat_buffer b;
    ws->read(b);
    return beast::buffers_to_string(b.data());
  }
};

// `perConn` bytes to each of `conns` clients (ids prefix0, prefix1, ...), messages in turn.
Clock::duration tunnelToSink(TunnelServer& srv, LocalServer& sink, int conns, size_t perConn, const std::string& prefix) {
  sink.sunk = 0;
  const size_t total = perConn * static_cast<size_t>(conns);
  std::string chunk(16384, 'z');
  std::vector<std::string> ids;
  for (int i = 0; i < conns; ++i) ids.push_back(prefix + std::to_string(i));
  auto t0 = Clock::now();
  for (size_t left = perConn; left > 0;) {
    size_t n = std::min(left, chunk.size());
    for (const auto& id : ids) srv.Send(proxy::EncodeDataMessage(sink.Target(), id, std::string_view(chunk).substr(0, n)));
    left -= n;
  }
  while (sink.sunk.load() < total) std::this_thread::yield();
  auto d = Clock::now() - t0;
  for (const auto& id : ids) srv.Send(proxy::EncodeCloseMessage(sink.Target(), id));
  return d;
}

Clock::duration tunnelFromSource(TunnelServer& srv, LocalServer& source, int conns, size_t perConn,
                                 const std::string& prefix) {
  std::map<std::string, size_t> got;
  auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) srv.Send(proxy::EncodeDataMessage(source.Target(), prefix + std::to_string(i), "g"));
  int done = 0;
  while (done < conns) {
    auto m = srv.Read();
    auto p = proxy::ParseMessage(m);
    if (p.type == proxy::kTypeData) {
      size_t& g = got[p.clientID];
      bool before = g >= perConn;
      g += p.payload.size();
      if (!before && g >= perConn) ++done;
    }
  }
  auto d = Clock::now() - t0;
  // Let the device side end those clients before the next phase.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return d;
}

Clock::duration tunnelPingPong(TunnelServer& srv, LocalServer& echo, const std::string& id) {
  auto t0 = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    srv.Send(proxy::EncodeDataMessage(echo.Target(), id, "p"));
    for (;;) {
      auto p = proxy::ParseMessage(srv.Read());
      if (p.type == proxy::kTypeData && p.clientID == id) break;
    }
  }
  auto d = (Clock::now() - t0) / kPings;
  srv.Send(proxy::EncodeCloseMessage(echo.Target(), id));
  return d;
}

pid_t startSocat(const std::vector<std::string>& args) {
  tutil::ProcessOptions o;
  o.args = args;
  o.ownProcessGroup = true;
  auto pid = tutil::StartProcess(o);
  if (!pid) return -1;
  int i = relayCount.load();
  if (i < kMaxRelays) {
    relayGroups[i].store(*pid);
    relayCount.store(i + 1);
  }
  return *pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (argc > 2) kTotal = static_cast<size_t>(std::max(1, std::atoi(argv[2]))) * 1000u * 1000u;
  // Loopback only, whatever the environment says.
  ::setenv("ZS_API_URL", "https://127.0.0.1:9", 1);
  ::setenv("ZS_PROBE_ADDRESS", "127.0.0.1:9", 1);
  ::setenv("ZS_PROBE_FALLBACK_ADDRESS", "127.0.0.1:9", 1);
  for (const char* n : {"https_proxy", "HTTPS_PROXY"}) ::unsetenv(n);
  // The worker's log lines go nowhere unless ZS_BENCH_LOG is set (then to standard error).
  if (std::getenv("ZS_BENCH_LOG") != nullptr) {
    tutil::GetLogger().SetSinks({std::make_shared<tutil::FdSink>(2)});
  } else {
    tutil::GetLogger().SetSinks({});
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, onTerminate);

  auto dir = std::filesystem::temp_directory_path() / ("bench_tunnel_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  tutil::ProcessOptions gen;
  gen.args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
              "-addext", "subjectAltName=IP:127.0.0.1"};
  auto r = tutil::RunProcess(gen);
  if (!std::filesystem::exists(cert)) {
    std::fprintf(stderr, "cannot make a certificate: %s\n", r.errorOutput.c_str());
    return 1;
  }
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);

  LocalServer sink(Mode::Sink), source(Mode::Source, kTotal), source8(Mode::Source, kTotal / kParallel),
      echo(Mode::Echo);
  const size_t per = kTotal / kParallel;

  // The worker's tunnel against our service side.
  TunnelServer srv(cert, key);
  settings::WorkerSettings workerSettings;
  workerSettings.streamsBaseURL = "https://127.0.0.1:" + std::to_string(srv.port);
  ::setenv("ZS_STREAMS_URL", workerSettings.streamsBaseURL.c_str(), 1);
  auto* driver = new zddriver::DeviceLifetimeState(workerSettings);
  zddriver::ZSConfig held;
  held.ZDID = "bench";
  held.DeviceIdentity.ZDID = "bench";
  held.DeviceIdentity.ZDToken = "token";
  driver->store.Restore(std::move(held));
  auto ping = std::make_shared<zindorapisv2::DevicePingResponse>();
  ping->Device.emplace();
  ping->Device->Config.emplace();
  ping->Device->Config->Tunnel.emplace();
  ping->Device->Config->Tunnel->EnabledState = "Enabled";
  driver->answers.SetStablePing(ping);
  driver->run.Begin();
  std::thread([driver] { proxy::RunProxy(*driver); }).detach();
  srv.Accept();

  // socat relays: plain -> TLS -> plain, one pair per target; blockSize 0 keeps socat's default.
  bool haveSocat = ::access("/usr/bin/socat", X_OK) == 0;
  if (!haveSocat) {
    std::fprintf(stderr, "bench_tunnel: socat is not installed (scripts/setup.sh installs it)\n");
    return 1;
  }
  std::vector<pid_t> socats;
  // Starts one relay pair towards targetPort; gives its plain port and its device end's pid.
  auto relay = [&](int targetPort, int blockSize, pid_t& deviceEnd) {
    int tlsPort = freePort(), plainPort = freePort();
    std::vector<std::string> common = {"socat"};
    if (blockSize > 0) common.push_back("-b" + std::to_string(blockSize));
    auto a = common, b = common;
    a.push_back("OPENSSL-LISTEN:" + std::to_string(tlsPort) + ",bind=127.0.0.1,reuseaddr,fork,backlog=64,cert=" + cert +
                ",key=" + key + ",verify=0");
    a.push_back("TCP:127.0.0.1:" + std::to_string(targetPort) + ",nodelay");
    b.push_back("TCP-LISTEN:" + std::to_string(plainPort) + ",bind=127.0.0.1,reuseaddr,fork,backlog=64,nodelay");
    b.push_back("OPENSSL:127.0.0.1:" + std::to_string(tlsPort) + ",cafile=" + cert + ",nodelay");
    deviceEnd = startSocat(a);
    socats.push_back(deviceEnd);
    socats.push_back(startSocat(b));
    return plainPort;
  };
  struct Endpoint {
    int port = 0;
    pid_t deviceEnd = -1;
  };
  struct Relay {
    const char* name;
    Endpoint sink, source, source8, echo;
  };
  std::vector<Relay> relays;
  for (int block : {0, 65536}) {
    Relay rl{block == 0 ? "TLS relay, 8 KB blocks" : "TLS relay, 64 KB blocks", {}, {}, {}, {}};
    for (auto [ep, port] : {std::pair{&rl.sink, sink.port}, std::pair{&rl.source, source.port},
                            std::pair{&rl.source8, source8.port}, std::pair{&rl.echo, echo.port}}) {
      ep->port = relay(port, block, ep->deviceEnd);
    }
    relays.push_back(rl);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto mbps = [](size_t bytes, Clock::duration d) { return bytes / std::chrono::duration<double>(d).count() / 1e6; };
  auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  const char* mallocConf = std::getenv("MALLOC_CONF");
  std::printf("bench_tunnel: %zu bytes per transfer, %d connections at once, %d round trips, %d rounds; allocator %s%s%s\n",
              kTotal, kParallel, kPings, rounds, zsw::UsingJemalloc() ? "jemalloc " : "of the C library",
              zsw::UsingJemalloc() ? zsw::kJemallocSettings : "",
              mallocConf != nullptr ? (std::string(", MALLOC_CONF=") + mallocConf).c_str() : "");
  std::printf("direct loopback TCP for reference: to device %.1f MB/s, from device %.1f MB/s, 8 from device %.1f MB/s\n",
              mbps(kTotal, plainToSink(sink.port, sink, kTotal)), mbps(kTotal, plainFromSource(source.port, 1, kTotal)),
              mbps(per * kParallel, plainFromSource(source8.port, kParallel, per)));

  // One measurement: the figure, and the CPU time per byte spent on the device side (the tunnel's
  // threads, or the relay's device end), negative when not measured.
  struct Figure {
    double value;
    double cpuNsPerByte = -1;
  };
  auto viaTunnel = [&](size_t bytes, const std::function<Clock::duration()>& run) {
    double cpu0 = tunnelCpuSeconds();
    auto d = run();
    return Figure{mbps(bytes, d), (tunnelCpuSeconds() - cpu0) * 1e9 / static_cast<double>(bytes)};
  };
  // run gets the hook that samples the relay's CPU time before its connections close.
  using RelayRun = std::function<Clock::duration(const std::function<void()>&)>;
  auto viaRelay = [&](const Endpoint& ep, size_t bytes, const RelayRun& run) {
    double cpu0 = relayCpuSeconds(ep.deviceEnd), cpu1 = cpu0;
    auto d = run([&] { cpu1 = relayCpuSeconds(ep.deviceEnd); });
    // The relay's children of this case end with their connections.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Figure{mbps(bytes, d), (cpu1 - cpu0) * 1e9 / static_cast<double>(bytes)};
  };
  struct Anchor {
    std::string label;  // added to the relay's name
    std::function<Figure(const Relay&)> run;
  };
  struct Case {
    std::string figure, unit;
    std::function<Figure(int round)> tunnel;
    std::vector<Anchor> anchors;
  };
  const size_t total8 = per * kParallel;
  // The relay's side of a case: conns connections of perConn bytes each, to the sink or from the
  // source endpoint of the relay (source or source8).
  auto relayToSink = [&](int conns, size_t perConn) {
    return [&, conns, perConn](const Relay& rl) {
      return viaRelay(rl.sink, perConn * static_cast<size_t>(conns),
                      [&](const auto& hook) { return plainToSinkConns(rl.sink.port, sink, conns, perConn, hook); });
    };
  };
  auto relayFromSource = [&](Endpoint Relay::*source, int conns, size_t perConn) {
    return [&, source, conns, perConn](const Relay& rl) {
      const Endpoint& ep = rl.*source;
      return viaRelay(ep, perConn * static_cast<size_t>(conns),
                      [&](const auto& hook) { return plainFromSource(ep.port, conns, perConn, hook); });
    };
  };
  auto ids = [](const char* prefix, int round) { return prefix + std::to_string(round) + "_"; };
  std::vector<Case> cases = {
      {"tunnel to device, 1 connection", "MB/s",
       [&](int r) { return viaTunnel(kTotal, [&] { return tunnelToSink(srv, sink, 1, kTotal, ids("t1r", r)); }); },
       {{"", relayToSink(1, kTotal)}}},
      {"tunnel to device, 8 connections", "MB/s",
       [&](int r) { return viaTunnel(total8, [&] { return tunnelToSink(srv, sink, kParallel, per, ids("t8r", r)); }); },
       {{"", relayToSink(1, total8)}, {", 8 connections", relayToSink(kParallel, per)}}},
      {"tunnel from device, 1 connection", "MB/s",
       [&](int r) { return viaTunnel(kTotal, [&] { return tunnelFromSource(srv, source, 1, kTotal, ids("f1r", r)); }); },
       {{"", relayFromSource(&Relay::source, 1, kTotal)}}},
      {"tunnel from device, 8 connections", "MB/s",
       [&](int r) {
         return viaTunnel(total8, [&] { return tunnelFromSource(srv, source8, kParallel, per, ids("f8r", r)); });
       },
       {{"", relayFromSource(&Relay::source, 1, kTotal)}, {", 8 connections", relayFromSource(&Relay::source8, kParallel, per)}}},
      {"tunnel 1-byte round trip", "us",
       [&](int r) { return Figure{us(tunnelPingPong(srv, echo, "echo" + std::to_string(r)))}; },
       {{"", [&](const Relay& rl) { return Figure{us(plainPingPong(rl.echo.port))}; }}}},
  };
  // Bounded in time: a case that makes no progress for two minutes ends the program.
  std::atomic<const char*> running{"start"};
  std::atomic<int64_t> caseStarted{Clock::now().time_since_epoch().count()};
  std::thread([&] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto since = Clock::now() - Clock::time_point(Clock::duration(caseStarted.load()));
      if (since > std::chrono::minutes(2)) {
        std::printf("bench_tunnel: \"%s\" made no progress for two minutes; stopping\n", running.load());
        std::fflush(stdout);
        stopRelays();
        std::filesystem::remove_all(dir);
        std::_Exit(1);
      }
    }
  }).detach();
  // ZS_BENCH_CASES, when set, runs only the cases whose figure contains it (for profiling one).
  const char* only = std::getenv("ZS_BENCH_CASES");
  for (int r = 0; r < rounds; ++r) {
    for (const auto& c : cases) {
      if (only != nullptr && c.figure.find(only) == std::string::npos) continue;
      running.store(c.figure.c_str());
      caseStarted.store(Clock::now().time_since_epoch().count());
      Figure ours = c.tunnel(r);
      for (const auto& rl : relays) {
        for (const auto& a : c.anchors) {
          Figure anchor = a.run(rl);
          std::printf("ROW\t%s (vs %s%s)\t%s\t%.3f\t%.3f\n", c.figure.c_str(), rl.name, a.label.c_str(), c.unit.c_str(),
                      ours.value, anchor.value);
          if (ours.cpuNsPerByte >= 0 && anchor.cpuNsPerByte >= 0) {
            std::printf("ROW\t%s, CPU per byte (vs %s%s)\tns/B\t%.3f\t%.3f\n", c.figure.c_str(), rl.name, a.label.c_str(),
                        ours.cpuNsPerByte, anchor.cpuNsPerByte);
          }
        }
      }
      std::fflush(stdout);
    }
  }

  stopRelays();
  for (pid_t p : socats) {
    if (p > 0) ::waitpid(p, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);  // the tunnel tasks are detached
}
