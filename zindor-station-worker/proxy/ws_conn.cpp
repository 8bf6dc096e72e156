#include "proxy/ws_conn.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <future>
#include <optional>

#include "proxy/coalescing_stream.hpp"
#include "proxy/dial_failure.hpp"
#include "proxy/http_connect.hpp"
#include "proxy/message_read_buffer.hpp"
#include "proxy/outgoing_queue.hpp"
#include "proxy/tls_client.hpp"
#include "proxy/tunnel_error.hpp"
#include "proxy/tunnel_io.hpp"
#include "tutil/format.hpp"
#include "tutil/net/proxy.hpp"
#include "tutil/net/url.hpp"

namespace proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using WsStream = websocket::stream<CoalescingStream>;

struct TunnelConnection::Impl : std::enable_shared_from_this<Impl> {
  net::io_context& ioc = TunnelIo();
  ssl::context tls{ssl::context::tls_client};
  std::optional<WsStream> ws;

  OutgoingQueue queue{kWriteQueueBytes};
  std::string inFlight;  // io thread only: the message being written

  // Reading (io thread only): the reader's callback and the message being read.
  MessageHandler onMessage;
  std::string readMsg;
  std::optional<MessageReadBuffer> readBuf;

  // Runs fn on the io thread and waits for its result (set-up and teardown steps only); at once
  // when called there.
  template <typename Fn>
  auto runOnIo(Fn fn) {
    if (ioc.get_executor().running_in_this_thread()) return fn();
    using R = decltype(fn());
    std::promise<R> p;
    auto f = p.get_future();
    net::post(ioc, [&] { p.set_value(fn()); });
    return f.get();
  }

  // Posts each callback to the io thread.
  void postAll(std::vector<OutgoingQueue::Callback>&& callbacks) {
    for (auto& fn : callbacks) net::post(ioc, std::move(fn));
  }

  // io thread: writes the queue head, then the next one from the completion, until the queue
  // is empty; no hand-off to another thread between messages.
  void writeNext() {
    std::optional<uint16_t> closeCode;
    if (!queue.TakeNext(inFlight, closeCode)) {
      if (closeCode) net::post(ioc, [self = shared_from_this(), code = *closeCode] { self->startCloseOnIo(code); });
      return;
    }
    ws->async_write(net::buffer(inFlight), [self = shared_from_this()](beast::error_code ec, size_t) { self->wrote(ec); });
  }

  void wrote(beast::error_code ec) {
    auto room = queue.Written(inFlight.size(), ec ? std::optional<std::string>(ec.message()) : std::nullopt);
    inFlight.clear();
    for (auto& fn : room) fn();
    writeNext();
  }

  // io thread: sends the close frame (the queue is empty) and reports the end of the handshake.
  void startCloseOnIo(uint16_t code) {
    std::optional<std::string> failed;
    OutgoingQueue::CloseDone done = queue.TakeCloseDone(failed);
    if (!done) return;
    if (failed) {
      done(tutil::Fail(*failed));
      return;
    }
    if (!ws->is_open()) {
      done(tutil::Fail(net::error::make_error_code(net::error::not_connected).message()));
      return;
    }
    ws->async_close(websocket::close_reason(code), [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
      if (ec) {
        done(tutil::Fail(ec.message()));
      } else {
        done(tutil::Status{});
      }
    });
  }

  // io thread: reads one message straight into a string of its own, which goes to the reader.
  // Room for a typical message is there from the start, so the string does not grow step by step.
  void readNext() {
    readMsg.clear();
    readMsg.reserve(kReadReserve);
    readBuf.emplace(readMsg);
    ws->async_read(*readBuf, [self = shared_from_this()](beast::error_code ec, size_t) { self->readDone(ec); });
  }

  void readDone(beast::error_code ec) {
    if (!onMessage) return;
    if (ec) {
      std::string failure = ec.message();
      if (ec == websocket::error::closed) {
        auto reason = ws->reason();
        failure = tutil::Sprintf("websocket: close %d %s", static_cast<int>(reason.code), std::string(reason.reason.c_str()));
      }
      auto handler = std::move(onMessage);
      onMessage = nullptr;
      (void)handler(tutil::Fail(failure));
      return;
    }
    readBuf.reset();
    // A short message does not keep the room of a long one while it waits for its client.
    if (readMsg.capacity() - readMsg.size() > readMsg.size()) readMsg.shrink_to_fit();
    if (!onMessage(std::move(readMsg))) {
      onMessage = nullptr;  // lets go of what the reader holds
      return;
    }
    readNext();
  }
};

namespace {

// TCP connection to the service, or to the proxy when there is one.
net::awaitable<void> connectTcp(TcpStream& tcpLayer, const tutil::net::ParsedURL& u,
                                const std::optional<tutil::net::ParsedURL>& proxy) {
  const std::string& host = proxy ? proxy->host : u.host;
  const std::string& port = proxy ? proxy->port : u.port;
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, port, net::use_awaitable);
  beast::error_code ec;
  co_await tcpLayer.async_connect(results, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    throw DialFailure{tutil::Sprintf("%sdial tcp %s: %s", proxy ? "proxyconnect " : "", (proxy ? *proxy : u).HostPort(),
                                     ec == beast::error::timeout ? "i/o timeout" : ec.message())};
  }
  tcpLayer.socket().set_option(tcp::no_delay(true));
}

// The WebSocket opening handshake with the caller's headers, in what is left of the dial's time.
net::awaitable<void> websocketHandshake(TunnelConnection::Impl& im, const DialOptions& o,
                                        const tutil::net::ParsedURL& u,
                                        std::chrono::steady_clock::time_point deadline) {
  beast::get_lowest_layer(*im.ws).expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1)));
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  im.ws->set_option(to);
  im.ws->set_option(websocket::stream_base::decorator([&o](websocket::request_type& req) {
    for (const auto& [k, v] : o.headers) req.set(k, v);
  }));
  im.ws->read_message_max(64 * 1024 * 1024);
  websocket::response_type res;
  std::string hostHeader = u.port == "443" ? u.BracketedHost() : u.HostPort();
  beast::error_code ec;
  co_await im.ws->async_handshake(res, hostHeader, u.Target(), net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
      throw DialFailure{tutil::Sprintf("websocket: bad handshake (HTTP %d %s)", res.result_int(), std::string(res.reason()))};
    }
    if (notHttpAnswer(ec)) throw DialFailure{"malformed HTTP response: " + ec.message(), TunnelErrc::not_http};
    throw DialFailure{"websocket: handshake: " + (ec == beast::error::timeout ? std::string("i/o timeout") : ec.message())};
  }
  // The opening handshake is done: the close handshake later gets a short limit of its own.
  to.handshake_timeout = std::chrono::seconds(5);
  im.ws->set_option(to);
}

// The settings of the established connection for the tunnel's messages.
void prepareForMessages(TunnelConnection::Impl& im) {
  im.ws->binary(true);
  // One frame per message in one lower-layer write: the device's data messages are a little
  // over 4096 bytes, which the default 4096-byte write buffer would split in two frames.
  im.ws->auto_fragment(false);
  im.ws->write_buffer_bytes(kWriteBufferBytes);
  im.ws->next_layer().holdBack = [&im] { return im.queue.HoldBack(); };
}

// TCP (through the proxy when there is one), TLS and WebSocket handshakes, all within the
// dial's handshake time-out. The frame holds the connection's state until the dial has ended.
net::awaitable<void> dialCo(std::shared_ptr<TunnelConnection::Impl> keep, const DialOptions& o,
                            const tutil::net::ParsedURL& u, const std::string& proxyURL) {
  TunnelConnection::Impl& im = *keep;
  auto deadline = std::chrono::steady_clock::now() + o.handshakeTimeout;
  im.ws.emplace(im.ioc.get_executor(), im.tls);
  // Asio has OpenSSL free a connection's record buffers whenever they run empty, which costs an
  // allocation and a free of about 17 KB for every record; the tunnel's one connection keeps them.
  SSL_clear_mode(im.ws->next_layer().next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
  auto& tcpLayer = beast::get_lowest_layer(*im.ws);
  tcpLayer.expires_at(deadline);
  auto proxy = proxyParts(proxyURL);
  co_await connectTcp(tcpLayer, u, proxy);
  if (proxy) co_await proxyConnect(tcpLayer, *proxy, u);
  co_await tlsHandshake(im.ws->next_layer().next_layer(), u.host);
  co_await websocketHandshake(im, o, u, deadline);
  prepareForMessages(im);
}

// The tunnel's URL: "wss" only.
tutil::Result<tutil::net::ParsedURL> parseTunnelURL(const std::string& url) {
  auto u = tutil::net::ParseURL(url);
  if (!u) return tutil::Fail(u.error());
  if (u->scheme != "wss") return tutil::Fail(tutil::Sprintf("unsupported scheme %q", u->scheme));
  return u;
}

// The text the supervisor logs for a dial that ended with an exception.
tutil::Error dialFailure(std::exception_ptr e, const tutil::net::ParsedURL& u, bool viaProxy) {
  try {
    std::rethrow_exception(e);
  } catch (const DialFailure& f) {
    return tutil::Error(f.text, f.code);
  } catch (const boost::system::system_error& se) {
    if (se.code() == net::error::host_not_found || se.code() == net::error::host_not_found_try_again)
      return tutil::Error("lookup " + (viaProxy ? std::string("proxy") : u.host) + ": " + se.code().message());
    return tutil::Error(se.code() == beast::error::timeout ? "i/o timeout" : se.code().message());
  } catch (const std::exception& ex) {
    return tutil::Error(ex.what());
  }
}

// Runs the dial on the tunnel's io thread and waits until it has ended.
tutil::Status runDial(const std::shared_ptr<TunnelConnection::Impl>& im, const DialOptions& o,
                      const tutil::net::ParsedURL& u, const std::string& proxyURL) {
  std::promise<std::optional<tutil::Error>> ended;
  auto result = ended.get_future();
  const bool viaProxy = !proxyURL.empty();
  net::co_spawn(im->ioc, dialCo(im, o, u, proxyURL), [&ended, &u, viaProxy](std::exception_ptr e) {
    ended.set_value(e ? std::optional<tutil::Error>(dialFailure(e, u, viaProxy)) : std::nullopt);
  });
  if (auto failure = result.get()) return tutil::Fail(*failure);
  return {};
}

}  // namespace

TunnelConnection::TunnelConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunnelConnection::~TunnelConnection() {
  // Whatever still runs on the io thread ends with the network connection; its handlers hold the
  // state until then.
  net::post(impl_->ioc, [im = impl_] {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(*im->ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  });
}

tutil::Result<std::shared_ptr<TunnelConnection>> TunnelConnection::Dial(const DialOptions& o) {
  auto u = parseTunnelURL(o.url);
  if (!u) return tutil::Fail(u.error());
  auto im = std::make_shared<Impl>();
  if (auto st = setUpTls(im->tls); !st) return tutil::Fail(st.error());
  std::string proxyURL = tutil::net::ProxyFor(u->scheme, u->host, u->port);
  if (auto st = runDial(im, o, *u, proxyURL); !st) return tutil::Fail(st.error());
  return std::make_shared<TunnelConnection>(std::move(im));
}

void TunnelConnection::StartReading(MessageHandler onMessage) {
  net::post(impl_->ioc, [im = impl_, fn = std::move(onMessage)]() mutable {
    im->onMessage = std::move(fn);
    im->readNext();
  });
}

tutil::Status TunnelConnection::WriteBinary(std::string_view data) { return WriteBinary(std::string(data)); }

tutil::Status TunnelConnection::WriteBinary(std::string&& data) {
  bool startWriter = false;
  if (auto st = impl_->queue.Push(std::move(data), startWriter); !st) return st;
  if (startWriter) net::post(impl_->ioc, [self = impl_] { self->writeNext(); });
  return {};
}

bool TunnelConnection::Full() { return impl_->queue.Full(); }

void TunnelConnection::WhenRoom(std::function<void()> fn) {
  if (auto now = impl_->queue.KeepUntilRoom(std::move(fn))) net::post(impl_->ioc, std::move(*now));
}

tutil::Status TunnelConnection::WriteClose(uint16_t code) {
  auto p = std::make_shared<std::promise<tutil::Status>>();
  auto f = p->get_future();
  StartClose(code, [p](tutil::Status st) { p->set_value(std::move(st)); });
  return f.get();
}

void TunnelConnection::StartClose(uint16_t code, std::function<void(tutil::Status)> done) {
  // The close frame follows every message queued before it: the io thread sends it when the
  // queue has run empty.
  bool sendNow = false;
  if (auto failed = impl_->queue.RequestClose(code, done, sendNow)) {
    done(tutil::Fail(*failed));
    return;
  }
  if (sendNow) net::post(impl_->ioc, [self = impl_, code] { self->startCloseOnIo(code); });
}

void TunnelConnection::BeginClose() { impl_->postAll(impl_->queue.BeginClose()); }

void TunnelConnection::CloseNetwork() {
  Impl& im = *impl_;
  im.postAll(im.queue.NetworkClosed());
  im.runOnIo([&] {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(*im.ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    return 0;
  });
}

}  // namespace proxy
