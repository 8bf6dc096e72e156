#include "tutil/netinfo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/temp_dir.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "tutil/strings.hpp"
#include "tutil/timefmt.hpp"

namespace tutil {
namespace {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 with a port the system picks; counts completed connections.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Accepts what is queued and returns the total so far.
  int Connections() {
    while (true) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      close(c);
      count_++;
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int count_ = 0;
};

// An address on loopback where nothing listens.
std::string ClosedAddress() {
  Listener l;
  std::string addr = l.Address();
  l.Close();
  return addr;
}

const char* kErrLine =
    "Network test error. Check cameras outgoing Internet connection and make sure DNS is configured if not using "
    "DHCP. Err: ";

class NetInfoTest : public ::testing::Test {
 protected:
  testsupport::LoopbackEndpoints endpoints_;
  std::string hostName_ = "station-1";
  NetworkInfo info_{{.hostName = [this] { return hostName_; }}};
};

TEST_F(NetInfoTest, OneProbeWithinTwentyMinutes) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 0, 0));
  ScopedLogCapture log;
  Listener api;
  setenv("ZS_PROBE_ADDRESS", api.Address().c_str(), 1);
  info_.Validate(false);
  EXPECT_EQ(info_.Identity().outboundIP, "127.0.0.1");
  EXPECT_EQ(info_.Identity().validated, clock->MonoNow());
  clock->Advance(19min);
  info_.Validate(false);
  EXPECT_EQ(api.Connections(), 1);
  clock->Advance(1min + 1s);
  info_.Validate(false);
  EXPECT_EQ(api.Connections(), 2);
  EXPECT_EQ(log->Count("Network test error"), 0);
}

TEST_F(NetInfoTest, FailedProbeRetriesEveryCallAndLogsTheRightError) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 0, 0));
  std::string closedApi = ClosedAddress();
  std::string closedFallback = ClosedAddress();
  setenv("ZS_PROBE_ADDRESS", closedApi.c_str(), 1);

  {  // Both fail: the fallback's error is reported, on every call.
    ScopedLogCapture log;
    setenv("ZS_PROBE_FALLBACK_ADDRESS", closedFallback.c_str(), 1);
    info_.Validate(false);
    info_.Validate(false);
    EXPECT_EQ(info_.Identity().outboundIP, "");
    auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (auto& l : lines) {
      EXPECT_TRUE(HasPrefix(l, kErrLine)) << l;
      EXPECT_TRUE(Contains(l, closedFallback)) << l;
      EXPECT_TRUE(Contains(l, "connection refused")) << l;
    }
  }
  {  // The fallback answers: the first attempt's error is reported and no IP is taken from it.
    ScopedLogCapture log;
    Listener fallback;
    setenv("ZS_PROBE_FALLBACK_ADDRESS", fallback.Address().c_str(), 1);
    EXPECT_EQ(TestConnectivityAndGetOutboundIP(), "");
    EXPECT_EQ(fallback.Connections(), 1);
    ASSERT_EQ(log->Lines().size(), 1u);
    EXPECT_EQ(log->Lines()[0], std::string(kErrLine) + "dial tcp " + closedApi + ": connect: connection refused");
  }
  {  // Malformed addresses fail cleanly, without any lookup.
    ScopedLogCapture log;
    setenv("ZS_PROBE_ADDRESS", "no-port-here", 1);
    setenv("ZS_PROBE_FALLBACK_ADDRESS", "[::1", 1);
    EXPECT_EQ(TestConnectivityAndGetOutboundIP(), "");
    ASSERT_EQ(log->Lines().size(), 1u);
    EXPECT_EQ(log->Lines()[0], std::string(kErrLine) + "dial tcp [::1: missing port in address");
  }
}

TEST_F(NetInfoTest, MacFromHostNameOnNetworkCameras) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 0, 0));
  ScopedLogCapture log;
  setenv("ZS_PROBE_ADDRESS", ClosedAddress().c_str(), 1);
  hostName_ = "AXIS-ACCC8E123456";
  info_.Validate(true);
  NetworkIdentity id = info_.Identity();
  EXPECT_EQ(id.hostName, "AXIS-ACCC8E123456");
  EXPECT_EQ(id.primaryMac, "accc8e123456");
  EXPECT_EQ(id.macList, "accc8e123456");
  // An empty host name leaves the MAC values as they were.
  hostName_ = "";
  info_.Validate(true);
  id = info_.Identity();
  EXPECT_EQ(id.primaryMac, "accc8e123456");
  EXPECT_EQ(id.macList, "accc8e123456");
  EXPECT_EQ(id.hostName, "");
}

TEST_F(NetInfoTest, MacsFromInterfaces) {
  ScopedFakeClock clock(FromCivilUTC(2026, 12, 19, 3, 0, 0));
  ScopedLogCapture log;
  Listener api;
  setenv("ZS_PROBE_ADDRESS", api.Address().c_str(), 1);
  auto macs = ResolveMacAddr();
  ASSERT_TRUE(macs.has_value()) << macs.error().What();
  std::regex form("([0-9a-f]{2}:)*[0-9a-f]{2}");
  for (auto& m : *macs) {
    EXPECT_TRUE(std::regex_match(m, form)) << m;
    EXPECT_NE(m, "00:00:00:00:00:00");
  }
  info_.Validate(false);
  const NetworkIdentity id = info_.Identity();
  EXPECT_EQ(id.macList, Join(*macs, ","));
  EXPECT_EQ(id.primaryMac, macs->empty() ? "" : macs->front());
  EXPECT_EQ(id.hostName, "station-1");
}

TEST(MacText, LowerCaseHexPairs) {
  const unsigned char a[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(FormatMac(a, sizeof a), "00:1a:2b:3c:4d:5e");
  const unsigned char b[] = {0xb8, 0x27, 0xeb, 0x01, 0x02, 0x03};
  EXPECT_EQ(FormatMac(b, sizeof b), "b8:27:eb:01:02:03");
  EXPECT_EQ(FormatMac(a, 0), "");
}

}  // namespace
}  // namespace tutil
