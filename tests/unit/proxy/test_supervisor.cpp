// The tunnel supervisor against loopback TLS servers under the fake clock: what it dials, the
// pause between attempts (10 s, 2 minutes after a certificate-trust failure or an answer that
// is not HTTP), the single running
// instance and the provisioning rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "proxy/test_host.hpp"
#include "proxy/tunnel.hpp"
#include "support/http_test_server.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace proxy {
namespace {

using namespace std::chrono_literals;

class TunnelSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                          "NO_PROXY"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    emptyDir_ = std::filesystem::temp_directory_path() / ("zs_proxy_noca_" + std::to_string(::getpid()));
    std::filesystem::create_directories(emptyDir_);
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
    std::filesystem::remove_all(emptyDir_);
  }

  static void enable(proxytest::TestHost& d, bool provisioned) {
    auto r = std::make_shared<zindorapisv2::DevicePingResponse>();
    r->Device.emplace();
    r->Device->Config.emplace();
    r->Device->Config->Tunnel.emplace();
    r->Device->Config->Tunnel->EnabledState = "Enabled";
    d.devicePingResponseStable.store(r);
    if (provisioned) d.identity.store(proxy::TunnelIdentity{"zd42", "zd42", "secret-token"});
    d.shouldRunWaitCh.store(tutil::NewStopSignal());
    d.shouldRun.store(true);
  }

  // Runs the supervisor until `lines` log lines contain fragment (or ~10 s real time), then stops it.
  static void runUntil(proxytest::TestHost& d, tutil::CaptureSink& log, const char* fragment, int lines) {
    std::thread t([&d] { RunProxy(d); });
    for (int i = 0; i < 1000 && log.Count(fragment) < lines; ++i) std::this_thread::sleep_for(10ms);
    d.shouldRun.store(false);
    d.StopSignal()->Fire();
    t.join();
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::filesystem::path emptyDir_;
};

TEST_F(TunnelSupervisor, UntrustedCertificateMeansTwoMinutePauses) {
  testsupport::HttpTestServer srv(testsupport::HttpTestServer::Options{.tls = true});
  ::setenv("SSL_CERT_DIR", emptyDir_.c_str(), 1);  // a trust store without the server's certificate
  const std::string streams = srv.BaseURL();
  tutil::ScopedFakeClock clock(tutil::Time{} + std::chrono::hours(24 * 365 * 50));
  tutil::ScopedLogCapture log;
  proxytest::TestHost d;
  d.streamsBaseURL = streams;
  enable(d, true);
  runUntil(d, *log, "Proxy, dial error,", 3);
  ASSERT_GE(log->Count("Proxy, dial error,"), 3);
  EXPECT_TRUE(log->Contains("signed by unknown authority"));
  ASSERT_GE(clock->WaitCount(), 2);
  // Every pause after the first failure is 2 minutes (the last wait may be cut by the stop).
  EXPECT_GE(clock->TotalWaited(), (clock->WaitCount() - 1) * tutil::Duration(2min));
  EXPECT_LE(clock->TotalWaited(), clock->WaitCount() * tutil::Duration(2min));
  EXPECT_TRUE(log->Contains("Proxy, stopped,  true"));
  EXPECT_FALSE(d.proxyIsRunning.load());
}

// A loopback TCP server that answers every connection with a fixed text (possibly none) and
// closes it: a mail or SSH server where HTTP was expected, or a proxy or service that is
// restarting and closes without a byte.
class RawAnswerServer {
 public:
  explicit RawAnswerServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (!answer_.empty()) (void)!::write(c, answer_.data(), answer_.size());
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
      }
    });
  }
  ~RawAnswerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An answer through the proxy that is not HTTP means 2-minute pauses. The long pause follows the
// kind of failure, not its words: a proxy that refuses CONNECT with a reason phrase reading like
// one of those failures is an ordinary refusal with 10-second pauses.
TEST_F(TunnelSupervisor, ProxyAnswerPauseFollowsTheKindOfFailure) {
  const struct {
    std::string answer;
    std::string logged;
    tutil::Duration pause;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n", "malformed HTTP response", 2min},
      {"HTTP/1.1 403 malformed HTTP response\r\nContent-Length: 0\r\n\r\n",
       "Proxy, dial error, proxyconnect: 403 malformed HTTP response", 10s},
      {"HTTP/1.1 403 certificate signed by unknown authority\r\nContent-Length: 0\r\n\r\n",
       "Proxy, dial error, proxyconnect: 403 certificate signed by unknown authority", 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RawAnswerServer proxyServer(c.answer);
    std::string proxy = "http://127.0.0.1:" + std::to_string(proxyServer.Port());
    ::setenv("https_proxy", proxy.c_str(), 1);
    tutil::ScopedFakeClock clock(tutil::Time{} + std::chrono::hours(24 * 365 * 50));
    tutil::ScopedLogCapture log;
    proxytest::TestHost d;
    d.streamsBaseURL = "https://tunnel.example.invalid";  // reached only through the proxy
    enable(d, true);
    runUntil(d, *log, "Proxy, dial error,", 3);
    ASSERT_GE(log->Count("Proxy, dial error,"), 3) << log->Text();
    EXPECT_GE(log->Count(c.logged), 3) << log->Text();
    ASSERT_GE(clock->WaitCount(), 2);
    EXPECT_GE(clock->TotalWaited(), (clock->WaitCount() - 1) * c.pause);
    EXPECT_LE(clock->TotalWaited(), clock->WaitCount() * c.pause);
    ::unsetenv("https_proxy");
  }
}

// The proxy is asked to CONNECT to the service's host and port (an IPv6 address in brackets),
// with the user information of the proxy's URL, its escapes decoded, as Basic credentials; the
// password is never logged.
TEST_F(TunnelSupervisor, ProxyIsAskedWithTheCredentialsOfItsURL) {
  const struct {
    std::string streams, connectTarget;
  } cases[] = {
      {"https://tunnel.example.invalid", "tunnel.example.invalid:443"},
      {"https://[fd00::7]:9443/base", "[fd00::7]:9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streams);
    testsupport::HttpTestServer proxyServer;
    proxyServer.SetHandler([](const testsupport::TestRequest&) { return testsupport::TestResponse::Status(407); });
    std::string proxy = "http://us%40er:p%3Ass@127.0.0.1:" +
                        proxyServer.BaseURL().substr(proxyServer.BaseURL().rfind(':') + 1);
    ::setenv("https_proxy", proxy.c_str(), 1);
    tutil::ScopedFakeClock clock(tutil::Time{} + std::chrono::hours(24 * 365 * 50));
    tutil::ScopedLogCapture log;
    proxytest::TestHost d;
    d.streamsBaseURL = c.streams;  // reached only through the proxy
    enable(d, true);
    runUntil(d, *log, "Proxy, dial error,", 1);
    ::unsetenv("https_proxy");
    EXPECT_TRUE(log->Contains("Proxy, dial error, proxyconnect: 407")) << log->Text();
    EXPECT_FALSE(log->Contains("p%3Ass")) << log->Text();
    auto reqs = proxyServer.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "CONNECT");
    EXPECT_EQ(reqs[0].target, c.connectTarget);
    EXPECT_EQ(reqs[0].Header("Host"), std::optional<std::string>(c.connectTarget));
    EXPECT_EQ(reqs[0].Header("Proxy-Authorization"),
              std::optional<std::string>("Basic dXNAZXI6cDpzcw=="));  // us@er:p:ss
  }
}

// The tunnel follows no redirect at all (so none to a plain address): a 307 is a failed dial.
TEST_F(TunnelSupervisor, RedirectToAPlainAddressIsNotFollowed) {
  testsupport::HttpTestServer plain;
  testsupport::HttpTestServer srv(testsupport::HttpTestServer::Options{.tls = true});
  std::string ca = (emptyDir_ / "ca.pem").string();
  ASSERT_TRUE(srv.WriteCertificate(ca));
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  srv.SetHandler([&](const testsupport::TestRequest&) {
    testsupport::TestResponse r = testsupport::TestResponse::Status(307);
    r.headers = {{"Location", plain.URL("/proxy/request-tunnel?zdid=zd42")}};
    return r;
  });
  const std::string streams = srv.BaseURL();
  tutil::ScopedFakeClock clock(tutil::Time{} + std::chrono::hours(24 * 365 * 50));
  tutil::ScopedLogCapture log;
  proxytest::TestHost d;
  d.streamsBaseURL = streams;
  enable(d, true);
  runUntil(d, *log, "Proxy, dial error,", 2);
  EXPECT_TRUE(log->Contains("bad handshake (HTTP 307")) << log->Text();
  EXPECT_EQ(plain.RequestCount(), 0u);
}

TEST_F(TunnelSupervisor, HandshakeDroppedBeforeTheAnswerMeansTenSecondPauses) {
  // The service takes the upgrade request and closes without answering; a proxy closes the
  // connection before answering CONNECT. Both are ordinary dial failures.
  for (bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "proxy closes" : "service drops the handshake");
    testsupport::HttpTestServer srv(testsupport::HttpTestServer::Options{.tls = true});
    std::string ca = (emptyDir_ / "ca.pem").string();
    ASSERT_TRUE(srv.WriteCertificate(ca));
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    srv.SetHandler([](const testsupport::TestRequest&) { return testsupport::TestResponse::Drop(); });
    RawAnswerServer closing("");
    std::string streams;
    if (viaProxy) {
      std::string proxy = "http://127.0.0.1:" + std::to_string(closing.Port());
      ::setenv("https_proxy", proxy.c_str(), 1);
      streams = "https://tunnel.example.invalid";  // reached only through the proxy
    } else {
      ::unsetenv("https_proxy");
      streams = srv.BaseURL();
    }
    tutil::ScopedFakeClock clock(tutil::Time{} + std::chrono::hours(24 * 365 * 50));
    tutil::ScopedLogCapture log;
    proxytest::TestHost d;
    d.streamsBaseURL = streams;
    enable(d, true);
    runUntil(d, *log, "Proxy, dial error,", 3);
    ASSERT_GE(log->Count("Proxy, dial error,"), 3) << log->Text();
    EXPECT_EQ(log->Count("malformed HTTP response"), 0) << log->Text();
    ASSERT_GE(clock->WaitCount(), 2);
    EXPECT_LE(clock->TotalWaited(), clock->WaitCount() * tutil::Duration(10s));
    EXPECT_GE(clock->TotalWaited(), (clock->WaitCount() - 1) * tutil::Duration(10s));
    ::unsetenv("https_proxy");
  }
}

// The service on this machine is dialled directly, although the environment names a proxy.
TEST_F(TunnelSupervisor, DialsTheTunnelURLWithTokenAndPausesTenSeconds) {
  testsupport::HttpTestServer srv(testsupport::HttpTestServer::Options{.tls = true});
  std::string ca = (emptyDir_ / "ca.pem").string();
  ASSERT_TRUE(srv.WriteCertificate(ca));
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  testsupport::HttpTestServer proxyServer;
  ::setenv("https_proxy", proxyServer.BaseURL().c_str(), 1);
  srv.SetHandler([](const testsupport::TestRequest&) { return testsupport::TestResponse::Status(401); });
  const std::string streams = srv.BaseURL();
  tutil::ScopedFakeClock clock(tutil::Time{} + std::chrono::hours(24 * 365 * 50));
  tutil::ScopedLogCapture log;
  proxytest::TestHost d;
  d.streamsBaseURL = streams;
  enable(d, true);
  runUntil(d, *log, "Proxy, dial error,", 2);
  ASSERT_GE(log->Count("Proxy, dial error,"), 2) << log->Text();
  EXPECT_TRUE(log->Contains("bad handshake (HTTP 401"));
  EXPECT_EQ(log->Count("signed by unknown authority"), 0);
  EXPECT_LE(clock->TotalWaited(), clock->WaitCount() * tutil::Duration(10s));
  EXPECT_GE(clock->TotalWaited(), (clock->WaitCount() - 1) * tutil::Duration(10s));
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/proxy/request-tunnel");
  EXPECT_EQ(reqs[0].Query("zdid"), std::optional<std::string>("zd42"));
  EXPECT_EQ(reqs[0].Header("Authorization"), std::optional<std::string>("Bearer secret-token"));
  EXPECT_EQ(reqs[0].Header("Upgrade"), std::optional<std::string>("websocket"));
  EXPECT_FALSE(log->Contains("secret-token"));  // the token is never logged
  EXPECT_EQ(proxyServer.ConnectionCount(), 0);
}

TEST_F(TunnelSupervisor, SecondStartAndUnprovisionedDevice) {
  testsupport::HttpTestServer srv(testsupport::HttpTestServer::Options{.tls = true});
  const std::string streams = srv.BaseURL();
  tutil::ScopedFakeClock clock(tutil::Time{} + std::chrono::hours(24 * 365 * 50), /*autoAdvance=*/false);
  tutil::ScopedLogCapture log;
  proxytest::TestHost d;
  d.streamsBaseURL = streams;
  enable(d, false);  // enabled but not provisioned: nothing is dialled
  std::thread t([&d] { RunProxy(d); });
  ASSERT_TRUE(clock->AwaitWaiters(1));
  RunProxy(d);  // returns at once
  EXPECT_TRUE(log->Contains("Proxy, already started"));
  EXPECT_TRUE(d.proxyIsRunning.load());
  clock->Advance(10s);
  ASSERT_TRUE(clock->AwaitWaiters(1));
  EXPECT_FALSE(d.proxyRunTunnel.load());
  EXPECT_EQ(srv.ConnectionCount(), 0);
  EXPECT_EQ(log->Count("Proxy, dial"), 0);
  d.shouldRun.store(false);
  d.StopSignal()->Fire();
  t.join();
  EXPECT_FALSE(d.proxyIsRunning.load());
  EXPECT_EQ(log->Count("Proxy, stopped,  true"), 1);
}

}  // namespace
}  // namespace proxy
