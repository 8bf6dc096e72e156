/*
 * Finds the device's outbound IP, host name and MAC addresses and caches them as one identity.
 * Validate copies the cached identity, returns if it is still fresh, and otherwise probes the
 * network, fills the copy and stores it back under the mutex. The probe opens a TCP connection and
 * reads the local address the kernel chose for it, without sending any application data. The free
 * functions at the end work on a single process-wide NetworkInfo, which is empty until the first
 * Validate.
 */
#include "tutil/netinfo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <netdb.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "appidentity/build_settings.hpp"
#include "tutil/clock.hpp"
#include "tutil/format.hpp"
#include "tutil/log.hpp"
#include "tutil/strings.hpp"
#include "tutil/syserr.hpp"

namespace tutil {

namespace {

constexpr auto kFreshFor = std::chrono::minutes(20);
// Applies to each Dial, so a refresh in which both probe targets time out can wait this long
// twice.
constexpr auto kConnectLimit = std::chrono::seconds(30);

// The buffer is zeroed and one byte is withheld from gethostname, so the text is terminated even
// if the name is cut.
std::string SystemHostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// An override is used exactly as written and must bring its own port, as ":80" is added to the
// default host alone. An empty variable counts as unset.
std::string Target(const char* envName, const std::string& defaultHost) {
  const char* v = std::getenv(envName);
  if (v != nullptr && *v != '\0') return v;
  return defaultHost + ":80";
}

// "host:port", "[v6]:port".
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 ("::1") and
    // the port starts at 6 ("80").
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    // An IPv6 address without brackets is refused, because its last group could not be told from a
    // port.
    if (host.find(':') != std::string::npos) return false;
  }
  return !port.empty();
}

// The numeric address without port or IPv6 scope; an empty string for other address families.
std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Connects within the limit and returns the local address of the connection.
Result<std::string> Dial(const std::string& addr) {
  // One deadline is shared by all addresses of the host, and the time spent on the lookup counts
  // against it.
  auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return Fail(Sprintf("dial tcp %s: missing port in address", addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(Sprintf("dial tcp: lookup %s: %s", host, rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(rc))));
  }
  Error last(Sprintf("dial tcp %s: no address", addr));
  std::optional<std::string> local;
  for (addrinfo* ai = res; ai != nullptr && !local; ai = ai->ai_next) {
    std::string target = ai->ai_family == AF_INET6 ? "[" + AddrText(ai->ai_addr) + "]:" + port
                                                    : AddrText(ai->ai_addr) + ":" + port;
    // Non-blocking, so that connect returns at once and poll can enforce the deadline.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysError("dial tcp", target + ": socket", errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        while (true) {
          // Rounded up, so a remainder below one millisecond still waits 1 ms instead of being
          // taken for a timeout.
          auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
          if (left <= 0) {
            err = ETIMEDOUT;
            break;
          }
          pollfd p{fd, POLLOUT, 0};
          int n = ::poll(&p, 1, static_cast<int>(left));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            err = errno;
            break;
          }
          if (n == 0) continue;  // the loop re-checks the deadline
          socklen_t len = sizeof err;
          // A writable socket only means that the attempt has ended. SO_ERROR tells how, and
          // overwrites the EINPROGRESS in err with 0 on success.
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
      }
    }
    if (err == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // Must run before the close below: the local address belongs to this connected socket.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        local = AddrText(reinterpret_cast<sockaddr*>(&ss));
      } else {
        last = SysError("dial tcp", target + ": getsockname", errno);
      }
    } else if (err == ETIMEDOUT) {
      last = Error(Sprintf("dial tcp %s: i/o timeout", target));
    } else {
      last = SysError("dial tcp", target + ": connect", err);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (local) return *local;
  return Fail(last);
}

}  // namespace

std::string FormatMac(const unsigned char* bytes, size_t len) {
  std::string out;
  for (size_t i = 0; i < len; i++) {
    if (i > 0) out += ':';
    out += Sprintf("%02x", static_cast<unsigned>(bytes[i]));
  }
  return out;
}

std::string TestConnectivityAndGetOutboundIP() {
  auto first = Dial(Target("ZS_PROBE_ADDRESS", buildsettings::kApiHostProd));
  if (first) return *first;
  auto second = Dial(Target("ZS_PROBE_FALLBACK_ADDRESS", buildsettings::kProbeFallbackHost));
  // A fallback that connects does not supply the IP; it only decides which error is logged. If it
  // succeeds, the first target's error is reported, otherwise its own, and the result is "" either
  // way.
  const Error& reported = second ? first.error() : second.error();
  LogErrorf("Network test error. Check cameras outgoing Internet connection and make sure DNS is configured if not using DHCP. Err: %s",
       reported);
  return "";
}

Result<std::vector<std::string>> ResolveMacAddr() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(SysError("list network interfaces", "", errno));
  std::vector<std::string> macs;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // On Linux the AF_PACKET entry of an interface carries its hardware address; the IP entries
    // are skipped. ifa_addr may be null for an interface without an address.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    bool nonZero = false;
    for (int i = 0; i < ll->sll_halen; i++) nonZero = nonZero || ll->sll_addr[i] != 0;
    if (!nonZero) continue;  // loopback and other interfaces without a hardware address
    macs.push_back(FormatMac(ll->sll_addr, ll->sll_halen));
  }
  ::freeifaddrs(list);
  return macs;
}

NetworkInfo::NetworkInfo(NetworkInfoSources sources) : sources_(std::move(sources)) {}

std::string NetworkInfo::QueryHostName() const { return sources_.hostName ? sources_.hostName() : SystemHostName(); }

void NetworkInfo::Validate(bool macFromHostName) {
  NetworkIdentity id = Identity();
  // An empty IP is never fresh, so after a failed probe the next call tries again whatever the
  // age.
  if (!id.outboundIP.empty() && Since(id.validated) < kFreshFor) return;
  // Runs without mu_, so readers keep getting the previous identity while the probe waits on the
  // network.
  id.outboundIP = TestConnectivityAndGetOutboundIP();
  id.hostName = QueryHostName();
  if (!macFromHostName) {
    auto macs = ResolveMacAddr();
    std::vector<std::string> list = macs ? *macs : std::vector<std::string>{};
    id.macList = Join(list, ",");
    // id started as a copy of the old identity, so when no address is found primaryMac keeps its
    // earlier value while macList becomes empty.
    if (!list.empty()) id.primaryMac = list.front();
  } else if (!id.hostName.empty()) {
    // A host name "cam-B827EB010203" gives "b827eb010203": lower case, and without the colons that
    // FormatMac writes.
    id.primaryMac = SubstringAfterLast(ToLower(id.hostName), "-");
    id.macList = id.primaryMac;
  }
  id.validated = Now();
  std::lock_guard lk(mu_);
  identity_ = std::move(id);
}

NetworkIdentity NetworkInfo::Identity() const {
  std::lock_guard lk(mu_);
  return identity_;
}

namespace {
NetworkInfo& ProcessNetworkInfo() {
  // Created on first use; C++ makes this initialization safe when several threads arrive together.
  static NetworkInfo info;
  return info;
}
}  // namespace

void ValidateNetworkInfo(bool macFromHostName) { ProcessNetworkInfo().Validate(macFromHostName); }

NetworkIdentity GetNetworkIdentity() { return ProcessNetworkInfo().Identity(); }

// Each accessor takes its own snapshot, so a refresh may fall between two calls. Values that must
// belong together should come from one GetNetworkIdentity.
std::string OutboundIP() { return GetNetworkIdentity().outboundIP; }
std::string HostName() { return GetNetworkIdentity().hostName; }
std::string PrimaryMac() { return GetNetworkIdentity().primaryMac; }
std::string MacList() { return GetNetworkIdentity().macList; }

}  // namespace tutil
