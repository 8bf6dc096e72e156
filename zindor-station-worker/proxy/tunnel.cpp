#include "proxy/tunnel.hpp"

#include <memory>
#include <vector>

#include "proxy/client_info.hpp"
#include "proxy/thread_name.hpp"
#include "proxy/tunnel_host.hpp"
#include "proxy/wire.hpp"
#include "proxy/ws_conn.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "tutil/net/url.hpp"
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

// What the reader and the writer of one session share. The writer's cleanup sets ended (under
// mu) before it closes the clients; the reader (on the io thread) acts on a message only while
// ended is not set and looks again afterwards, closing the client it just fed when the cleanup
// began meanwhile. So no message that arrives for this session dials or feeds a client once the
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
  RemoveClientInfo(driver, *c);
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
    tutil::LogErrorln("Proxy, init error", st.error().What());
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
        if (!ka) tutil::LogErrorln("Proxy, send keep alive, error", ka.error().What());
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
  // No client's bytes are taken any more (clients paused for room are told, and stop); the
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
    tutil::LogWarnln("Proxy, tu, unable to write close,", "i/o timeout");
  } else if (!*closeResult) {
    tutil::LogWarnln("Proxy, tu, unable to write close,", closeResult->error().What());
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
    ForgetEndedClients(driver);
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

// One data message from the service: its payload goes to the client of its identifier.
void deliver(TunnelHost& driver, Session& session, const std::string& id, const std::string& target, std::string&& msg) {
  if (DropsInFlightData(driver, id)) return;  // sent before the service saw the end
  auto client = AdmitClientInfo(driver, id);
  if (!client) {
    // Past the bound a new client is refused: the service learns it from a close message.
    tutil::LogWarnf("Proxy, ta, too many clients, refused, %s, Len: %d", id, MaxClients(driver));
    ClientInfo refused(driver, id);
    SendProxyData(driver, target, std::nullopt, 0, refused);
    return;
  }
  (void)client->SendData(std::move(msg), kHeaderSize, target);
  if (sessionEnded(session)) closeAndRemove(driver, client);
}

// The reader, on the tunnel's io thread: acts on one message (or the error that ended the
// reading) and says whether to read on. It never waits: bytes for a local service are queued.
bool onMessage(TunnelHost& driver, Session& session, tutil::Result<std::string>&& msg) {
  bool goOn = false;
  if (!msg) {
    tutil::LogErrorln("Proxy, tu, read error, ", msg.error().What());
  } else if (!sessionEnded(session)) {  // the teardown began: what arrives now is dropped
    TunnelMessage m = ParseMessage(*msg);
    if (m.status == TunnelMessage::Status::BadVersion) {
      tutil::LogWarnln("Proxy, tu, read invalid schmea, ", static_cast<int>(m.version));
    } else if (m.status == TunnelMessage::Status::TooShort) {
      tutil::LogWarnf("Proxy, tu, read invalid message, type: %d, length: %d", static_cast<int>(m.type), msg->size());
    } else {
      if (m.type == kTypeData) {
        deliver(driver, session, m.clientID, m.target, std::move(*msg));
      } else if (m.type == kTypeClose) {
        ForgetEndedClient(driver, m.clientID);
        closeAndRemove(driver, GetClientInfo(driver, m.clientID));
      }
      goOn = !sessionEnded(session);
    }
  }
  if (!goOn) {
    tutil::Logln("Proxy, stop reader");
    endSessionDone(driver, session.done);
  }
  return goOn;
}

// Dial failures after which the service is asked again only at the long pause (the top of
// kDialPauses): a certificate that nobody vouches for, or a peer that does not speak HTTP.
bool callsForLongPause(const tutil::Error& dialError) {
  return dialError.Is(tutil::Errc::untrusted_peer) || dialError.Is(tutil::Errc::not_http);
}

// Dials the tunnel of the streams endpoint with the device's identity. A failure is logged,
// lengthens pause when it calls for that, and gives null.
std::shared_ptr<TunnelConnection> dialTunnel(TunnelHost& driver, tutil::Duration& pause) {
  auto id = driver.TunnelIdentityNow();
  auto target = buildTunnelTarget(driver.StreamsBaseURL(), id.zdid, id.token);
  if (!target) {
    tutil::LogErrorln("Proxy, tunnel URL parse error,", target.error().What());
    return nullptr;
  }
  DialOptions opts;
  opts.url = target->url;
  if (!target->authorization.empty()) opts.headers.emplace_back("Authorization", target->authorization);
  auto dialled = TunnelConnection::Dial(opts);
  if (!dialled) {
    tutil::LogErrorln("Proxy, dial error,", dialled.error().What());
    if (callsForLongPause(dialled.error())) pause = kDialPauses.Last();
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
  // Only the service's address is taken from the base URL: its host and the port it names.
  auto base = tutil::net::ParseURL(streamsBaseURL);
  if (!base) return tutil::Fail(base.error());
  TunnelTarget t;
  t.url = "wss://" + base->Authority() + "/proxy/request-tunnel";
  if (zdid) {
    t.url += "?zdid=" + tutil::net::QueryEscape(*zdid);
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
  conn->StartReading(
      [&driver, session](tutil::Result<std::string>&& msg) { return onMessage(driver, *session, std::move(msg)); });
  tutil::StartTask("proxy-writer", [&driver, session] {
    nameThisThread("proxy-writer");
    runWriter(driver, session);
  }).detach();
}

bool SendProxyData(TunnelHost& driver, const std::string& target, std::optional<std::string_view> data, size_t count,
                   const ClientInfo& client) {
  auto conn = currentConn(driver);
  if (!conn) return false;
  std::string msg = data ? EncodeDataMessage(target, client.ID, data->substr(0, std::min(count, data->size())))
                         : EncodeCloseMessage(target, client.ID);
  std::lock_guard lk(driver.proxyConnLock);
  auto st = conn->WriteBinary(std::move(msg));
  if (!st) tutil::LogErrorln("Proxy, tu, write error", st.error().What());
  return true;
}

bool SendClientBytes(TunnelHost& driver, std::vector<std::string>&& msgs, std::function<void()> resume) {
  auto conn = currentConn(driver);
  if (!conn) return true;
  tutil::Status st;
  bool full = false;
  {
    std::lock_guard lk(driver.proxyConnLock);
    for (auto& m : msgs) {
      st = conn->WriteBinary(std::move(m));
      if (!st) break;
    }
    full = st && conn->Full();
  }
  if (!st) {
    // The session is over (or ending): its teardown closes the client; reading on would only
    // drop its bytes.
    tutil::LogErrorln("Proxy, tu, write error", st.error().What());
    return false;
  }
  if (!full) return true;
  conn->WhenRoom(std::move(resume));
  return false;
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

  tutil::Duration pause = kDialPauses.Delay(0);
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
