#include "proxy/tunnel.hpp"

#include <memory>
#include <vector>

#include "proxy/client_info.hpp"
#include "proxy/tunnel_host.hpp"
#include "proxy/wire.hpp"
#include "proxy/ws_conn.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "tutil/task.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace proxy {

using namespace std::chrono_literals;

namespace {

// proxyConn, proxyRunTunnelDone and proxyStartedAt change together under this lock.
std::mutex& stateMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<TunnelConnection> currentConn(TunnelHost& driver) {
  std::lock_guard lk(stateMu());
  return driver.proxyConn;
}

void fireOnce(const tutil::StopSignalPtr& s) {
  if (s && !s->Fired()) s->Fire();
}

// Ends the session's own done signal and, when it is still the driver's current one, clears it.
void endSessionDone(TunnelHost& driver, const tutil::StopSignalPtr& done) {
  {
    std::lock_guard lk(stateMu());
    if (driver.proxyRunTunnelDone.load() == done) driver.proxyRunTunnelDone.store(nullptr);
  }
  fireOnce(done);
}

std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// What the reader and the writer of one session share. The writer's cleanup sets ended (under
// mu) before it closes the clients; the reader acts on a message only while ended is not set and
// looks again afterwards, closing the client it just fed when the cleanup began meanwhile. So no
// message read for this session (the connection reads ahead) dials or feeds a client once the
// teardown has begun, and no client connection outlives the session.
struct Session {
  std::shared_ptr<TunnelConnection> conn;
  tutil::StopSignalPtr done;
  std::mutex mu;
  bool ended = false;
};
using SessionPtr = std::shared_ptr<Session>;

bool sessionEnded(Session& s) {
  std::lock_guard lk(s.mu);
  return s.ended || s.done->Fired();
}

void closeAndRemove(TunnelHost& driver, const ClientInfoPtr& c) {
  c->isStopping.store(true);
  c->CloseConn();
  RemoveClientInfo(driver, c->ID);
}

void runWriter(TunnelHost& driver, SessionPtr session) {
  const auto& conn = session->conn;
  const auto& done = session->done;
  tutil::Status st;
  {
    std::lock_guard lk(driver.proxyConnLock);
    st = conn->WriteBinary(OpeningMessage());
  }
  if (!st) {
    tutil::Logln("Proxy, init error", st.error().What());
  } else {
    tutil::Logln("Proxy, connected.");
    tutil::StopSignalPtr proxyDone = driver.proxyDone.load();
    if (!proxyDone) proxyDone = tutil::NewStopSignal();
    auto wake = tutil::NewStopSignal();
    auto h1 = done->Subscribe([wake] { wake->Fire(); });
    auto h2 = proxyDone->Subscribe([wake] { wake->Fire(); });
    for (;;) {
      if (done->Fired()) {
        tutil::Logln("Proxy, got done");
        break;
      }
      if (proxyDone->Fired()) {
        tutil::Logln("Proxy, got proxyDone");
        break;
      }
      if (tutil::WaitFor(kKeepAliveInterval, wake)) {
        std::lock_guard lk(driver.proxyConnLock);
        auto ka = conn->WriteBinary(KeepAliveMessage());
        if (!ka) tutil::Logln("Proxy, send keep alive, error", ka.error().What());
      }
    }
    done->Unsubscribe(h1);
    proxyDone->Unsubscribe(h2);
  }

  // Cleanup.
  tutil::Logln("Proxy, tu, stop writer");
  {
    std::lock_guard lk(session->mu);
    session->ended = true;
  }
  // Client tasks that wait for room in the write queue give up, so the lock is free at once; the
  // messages already queued and the close frame get kCloseBound in all, then the connection is
  // cut (a service that keeps the connection but stops reading cannot hold the teardown).
  conn->BeginClose();
  auto closed = tutil::NewStopSignal();
  auto closeResult = std::make_shared<tutil::Status>();
  {
    std::lock_guard lk(driver.proxyConnLock);
    conn->StartClose(1000, [closed, closeResult](tutil::Status r) {
      *closeResult = std::move(r);
      closed->Fire();
    });
  }
  if (tutil::WaitFor(kCloseBound, closed)) {
    conn->CloseNetwork();
    tutil::Logln("Proxy, tu, unable to write close,", "i/o timeout");
  } else if (!*closeResult) {
    tutil::Logln("Proxy, tu, unable to write close,", closeResult->error().What());
  }
  bool ours;
  {
    std::lock_guard lk(stateMu());
    ours = driver.proxyConn == conn;
    if (ours) {
      if (driver.proxyRunTunnelDone.load() == done) driver.proxyRunTunnelDone.store(nullptr);
      driver.proxyConn = nullptr;
      driver.proxyStartedAt.store(tutil::MonoTime{});
    }
  }
  if (ours) {
    fireOnce(done);
    std::vector<ClientInfoPtr> clients;
    {
      std::lock_guard lk(driver.clientInfosLock);
      clients = driver.clientInfos;
    }
    tutil::Logf("Proxy, tu, client cleanup, %d", clients.size());
    for (const auto& c : clients) closeAndRemove(driver, c);
    tutil::Logf("Proxy, tu, client cleanup, finished, %d", ClientCount(driver));
  }
  conn->CloseNetwork();
  tutil::Logln("Proxy, tu, cleanup conn");
  tutil::Logln("Proxy, tu, stop writer 1");
  if (tutil::WaitFor(1s, done)) {
    tutil::Logln("Proxy, tu, stop writer, reader still running after 1s");
  } else {
    tutil::Logln("Proxy, tu, stop writer, session done");
  }
  tutil::Logln("Proxy, tu, stop writer 2");
}

void runReader(TunnelHost& driver, SessionPtr session) {
  const auto& conn = session->conn;
  const auto& done = session->done;
  for (;;) {
    auto msg = conn->Read();
    if (!msg) {
      tutil::Logln("Proxy, tu, read error, ", msg.error().What());
      break;
    }
    if (sessionEnded(*session)) break;  // the teardown began: what was read ahead is dropped
    TunnelMessage m = ParseMessage(*msg);
    if (m.status == TunnelMessage::Status::BadVersion) {
      tutil::Logln("Proxy, tu, read invalid schmea, ", static_cast<int>(m.version));
      break;
    }
    if (m.status == TunnelMessage::Status::TooShort) {
      tutil::Logf("Proxy, tu, read invalid message, type: %d, length: %d", static_cast<int>(m.type), msg->size());
      break;
    }
    if (m.type == kTypeData) {
      auto client = AdmitClientInfo(driver, m.clientID);
      if (!client) {
        // Past the bound a new client is refused: the service learns it from a close message.
        tutil::Logf("Proxy, ta, too many clients, refused, %s, Len: %d", m.clientID, MaxClients(driver));
        ClientInfo refused(driver, m.clientID);
        SendProxyData(driver, m.target, std::nullopt, 0, refused);
        continue;
      }
      (void)client->SendData(m.payload, m.target);
      if (sessionEnded(*session)) {
        closeAndRemove(driver, client);
        break;
      }
    } else if (m.type == kTypeClose) {
      closeAndRemove(driver, GetClientInfo(driver, m.clientID));
    }
  }
  tutil::Logln("Proxy, stop reader");
  endSessionDone(driver, done);
}

// Dial failures after which the service is asked again only every kDialPauseLong: a certificate
// that nobody vouches for, or a peer that does not speak HTTP.
bool callsForLongPause(const tutil::Error& dialError) {
  return dialError.Is(tutil::Errc::untrusted_peer) || dialError.Is(tutil::Errc::not_http);
}

// Dials the tunnel of the streams endpoint with the device's identity. A failure is logged,
// lengthens pause when it calls for that, and gives null.
std::shared_ptr<TunnelConnection> dialTunnel(TunnelHost& driver, tutil::Duration& pause) {
  auto id = driver.TunnelIdentityNow();
  auto target = buildTunnelTarget(driver.StreamsBaseURL(), id.zdid, id.token);
  if (!target) {
    tutil::Logln("Proxy, tunnel URL parse error,", target.error().What());
    return nullptr;
  }
  DialOptions opts;
  opts.url = target->url;
  if (!target->authorization.empty()) opts.headers.emplace_back("Authorization", target->authorization);
  auto dialled = TunnelConnection::Dial(opts);
  if (!dialled) {
    tutil::Logln("Proxy, dial error,", dialled.error().What());
    if (callsForLongPause(dialled.error())) pause = kDialPauseLong;
    return nullptr;
  }
  return *dialled;
}

}  // namespace

bool tunnelWanted(TunnelHost& driver) {
  auto stable = driver.StablePingResponse();
  bool enabled = stable && stable->Device && stable->Device->Config && stable->Device->Config->Tunnel &&
                 stable->Device->Config->Tunnel->EnabledState == std::optional<std::string>("Enabled");
  if (!enabled) return false;
  auto id = driver.TunnelIdentityNow();
  return id.identityZDID.has_value() && id.token.has_value();
}

tutil::Result<TunnelTarget> buildTunnelTarget(const std::string& streamsBaseURL, const std::optional<std::string>& zdid,
                                              const std::optional<std::string>& token) {
  size_t sep = streamsBaseURL.find("://");
  if (sep == std::string::npos || sep == 0) return tutil::Fail(tutil::Sprintf("parse %q: missing protocol scheme", streamsBaseURL));
  std::string rest = streamsBaseURL.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority[0] == ':') return tutil::Fail(tutil::Sprintf("parse %q: missing host", streamsBaseURL));
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return tutil::Fail(tutil::Sprintf("parse %q: invalid host", streamsBaseURL));
  }
  TunnelTarget t;
  t.url = "wss://" + authority + "/proxy/request-tunnel";
  if (zdid) {
    t.url += "?zdid=" + queryEscape(*zdid);
    if (token) t.authorization = "Bearer " + *token;
  }
  return t;
}

void runReaderWriter(TunnelHost& driver) {
  std::shared_ptr<TunnelConnection> conn;
  tutil::StopSignalPtr done;
  {
    std::lock_guard lk(stateMu());
    driver.proxyStartedAt.store(tutil::MonoNow());
    conn = driver.proxyConn;
    done = driver.proxyRunTunnelDone.load();
    if (!done) {
      done = tutil::NewStopSignal();
      driver.proxyRunTunnelDone.store(done);
    }
  }
  if (!conn) return;
  auto session = std::make_shared<Session>();
  session->conn = conn;
  session->done = done;
  tutil::StartTask("proxy-reader", [&driver, session] { runReader(driver, session); }).detach();
  tutil::StartTask("proxy-writer", [&driver, session] { runWriter(driver, session); }).detach();
}

bool SendProxyData(TunnelHost& driver, const std::string& target, std::optional<std::string_view> data, size_t count,
                   const ClientInfo& client) {
  auto conn = currentConn(driver);
  if (!conn) return false;
  std::string msg = data ? EncodeDataMessage(target, client.ID, data->substr(0, std::min(count, data->size())))
                         : EncodeCloseMessage(target, client.ID);
  std::lock_guard lk(driver.proxyConnLock);
  auto st = conn->WriteBinary(std::move(msg));
  if (!st) tutil::Logln("Proxy, tu, write error", st.error().What());
  return true;
}

void RunProxy(TunnelHost& driver) {
  bool expected = false;
  if (!driver.proxyIsRunning.compare_exchange_strong(expected, true)) {
    tutil::Logln("Proxy, already started");
    return;
  }
  auto proxyDone = tutil::NewStopSignal();
  driver.proxyDone.store(proxyDone);
  struct StopStep {
    TunnelHost& d;
    tutil::StopSignalPtr done;
    ~StopStep() {
      tutil::Logln("Proxy, stopped, ", d.proxyIsRunning.load());
      d.proxyIsRunning.store(false);
      d.proxyRunTunnel.store(false);
      fireOnce(done);
    }
  } stopStep{driver, proxyDone};

  tutil::Duration pause = kDialPause;
  auto stop = driver.StopSignal();
  while (driver.TunnelShouldRun()) {
    bool wanted = tunnelWanted(driver);
    driver.proxyRunTunnel.store(wanted);
    if (wanted) {
      std::shared_ptr<TunnelConnection> conn;
      {
        std::lock_guard lk(stateMu());
        if (!driver.proxyRunTunnelDone.load()) driver.proxyRunTunnelDone.store(tutil::NewStopSignal());
        conn = driver.proxyConn;
      }
      if (!conn) {
        if (auto dialled = dialTunnel(driver, pause)) {
          {
            std::lock_guard lk(stateMu());
            driver.proxyConn = dialled;
          }
          runReaderWriter(driver);
        }
      }
    } else {
      tutil::StopSignalPtr done;
      {
        std::lock_guard lk(stateMu());
        done = driver.proxyRunTunnelDone.exchange(nullptr);
      }
      fireOnce(done);
    }
    if (!tutil::WaitFor(pause, stop)) break;
  }
}

}  // namespace proxy
