#include "proxy/ws_conn.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "proxy/tunnel_error.hpp"
#include "proxy/tunnel_io.hpp"
#include "tutil/format.hpp"
#include "tutil/net/proxy.hpp"
#include "tutil/net/tls.hpp"
#include "tutil/net/url.hpp"
#include "tutil/strings.hpp"

namespace proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
// The TCP layer runs on the tunnel's io thread's own executor type: no type-erased executor to
// copy and destroy in every operation.
using TcpStream = beast::basic_stream<tcp, net::io_context::executor_type>;
using TlsStream = beast::ssl_stream<TcpStream>;

// The layer under the WebSocket that lets the io thread put several messages into one TLS write:
// while holdBack() says that another message will be written right after this one, the bytes are
// kept and the write completes at once; the next write that is not held back sends everything
// kept before its own bytes, in order. Nothing waits for more data: with one message queued
// (interactive traffic) every write goes out at once.
class CoalescingStream {
 public:
  using executor_type = TlsStream::executor_type;
  using next_layer_type = TlsStream;

  template <typename... Args>
  explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  TlsStream& next_layer() noexcept { return next_; }
  const TlsStream& next_layer() const noexcept { return next_; }

  std::function<bool()> holdBack;  // io thread only

  template <typename MutableBufferSequence, typename ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <typename ConstBufferSequence, typename WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(beast::error_code, size_t)>(
        [this](auto h, const ConstBufferSequence& b) { initiateWrite(std::move(h), b); }, handler, buffers);
  }

 private:
  static constexpr size_t kMaxKept = 64 * 1024;

  template <typename Handler, typename ConstBufferSequence>
  void initiateWrite(Handler h, const ConstBufferSequence& b) {
    size_t n = net::buffer_size(b);
    bool hold = holdBack && kept_.size() + n <= kMaxKept && holdBack();
    if (!hold && kept_.empty()) {
      next_.async_write_some(b, std::move(h));
      return;
    }
    size_t at = kept_.size();
    kept_.resize(at + n);
    net::buffer_copy(net::buffer(kept_.data() + at, n), b);
    if (hold) {
      net::post(get_executor(), beast::bind_front_handler(std::move(h), beast::error_code{}, n));
      return;
    }
    sending_.swap(kept_);
    kept_.clear();
    net::async_write(next_, net::buffer(sending_), [this, h = std::move(h), n](beast::error_code ec, size_t) mutable {
      sending_.clear();
      std::move(h)(ec, ec ? size_t{0} : n);
    });
  }

  TlsStream next_;
  std::string kept_;
  std::string sending_;
};

template <typename TeardownHandler>
void async_teardown(beast::role_type role, CoalescingStream& s, TeardownHandler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

void teardown(beast::role_type role, CoalescingStream& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

using WsStream = websocket::stream<CoalescingStream>;

namespace {

struct URLParts {
  std::string scheme;
  std::string userinfo;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, "/" at least
};

tutil::Result<URLParts> parseURL(const std::string& url, const std::string& defaultScheme) {
  URLParts u;
  std::string rest = url;
  size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    u.scheme = tutil::ToLower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  } else {
    u.scheme = defaultScheme;
  }
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return tutil::Fail(tutil::Sprintf("parse %q: missing ']' in host", url));
    u.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return tutil::Fail(tutil::Sprintf("parse %q: invalid port", url));
      u.port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return tutil::Fail(tutil::Sprintf("parse %q: missing host", url));
  for (char c : u.port) {
    if (c < '0' || c > '9') return tutil::Fail(tutil::Sprintf("parse %q: invalid port %q", url, u.port));
  }
  if (u.port.empty()) u.port = (u.scheme == "https" || u.scheme == "wss") ? "443" : "80";
  return u;
}

std::string hostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool unknownAuthority(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

// Whether a failed read of an HTTP answer means that the peer answered with something that is not
// HTTP. The end of the stream before (or within) the answer is an ordinary dial failure: a
// service that restarts drops connections that way.
bool notHttpAnswer(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_version).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Raised inside the dial coroutine with the text the supervisor logs; code tells the failures
// after which the supervisor waits longer (TunnelErrc::untrusted_peer, TunnelErrc::not_http).
struct DialFailure {
  std::string text;
  std::error_code code{};
  explicit DialFailure(std::string t) : text(std::move(t)) {}
  DialFailure(std::string t, TunnelErrc k) : text(std::move(t)), code(tutil::MakeErrorCode(k)) {}
};

}  // namespace

// The room a message is read into at first: a data message of the service with up to 16 KiB.
constexpr size_t kReadReserve = 16 * 1024 + 64;

// The buffer a message is read into: its own string, grown without first zero-filling the bytes
// that the read is about to write (a dynamic buffer in Asio's sense).
class MessageReadBuffer {
 public:
  using const_buffers_type = net::const_buffer;
  using mutable_buffers_type = net::mutable_buffer;

  explicit MessageReadBuffer(std::string& s) : s_(&s), size_(s.size()) {}
  size_t size() const { return size_; }
  size_t max_size() const { return s_->max_size(); }
  size_t capacity() const { return s_->capacity(); }
  const_buffers_type data() const { return {s_->data(), size_}; }
  mutable_buffers_type prepare(size_t n) {
    if (n > max_size() - size_) throw std::length_error("message too long");
    s_->resize_and_overwrite(size_ + n, [](char*, size_t len) { return len; });
    return {s_->data() + size_, n};
  }
  void commit(size_t n) {
    size_ += std::min(n, s_->size() - size_);
    s_->resize(size_);
  }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_->erase(0, n);
    size_ -= n;
  }

 private:
  std::string* s_;
  size_t size_;
};

struct TunnelConnection::Impl : std::enable_shared_from_this<Impl> {
  net::io_context& ioc = TunnelIo();
  ssl::context tls{ssl::context::tls_client};
  std::optional<WsStream> ws;

  std::mutex mu;

  // Outgoing messages, written by the io thread in the order queued. outBytes counts the queued
  // messages and the one being written.
  std::deque<std::string> out;
  size_t outBytes = 0;
  bool writing = false;  // the io thread owns the queue head (a write is scheduled or running)
  bool networkClosed = false;
  bool closing = false;  // BeginClose: no more messages are taken
  // Writers to call once the queue has room again (WhenRoom).
  std::vector<std::function<void()>> roomWaiters;
  // StartClose: the close frame goes out once the queue is empty (io thread starts it).
  std::optional<uint16_t> closeCode;
  std::function<void(tutil::Status)> closeDone;
  std::optional<std::string> writeError;  // the first failure; every later write reports it
  std::string inFlight;                   // io thread only
  bool ownWrite = false;                  // inFlight is being written

  // Whether the bytes being written now may wait for the next message: only while one of our
  // messages is being written and another is queued (that one's write sends them).
  bool holdBack() {
    std::lock_guard lk(mu);
    return ownWrite && !out.empty() && !writeError;
  }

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

  // Takes the writers waiting for room (mu held); the caller calls them once mu is released.
  std::vector<std::function<void()>> takeRoomWaiters() {
    std::vector<std::function<void()>> w;
    w.swap(roomWaiters);
    return w;
  }

  // io thread: writes the queue head, then the next one from the completion, until the queue
  // is empty; no hand-off to another thread between messages.
  void writeNext() {
    {
      std::lock_guard lk(mu);
      if (out.empty() || writeError) {
        writing = false;
        if (closeCode) {
          auto code = *closeCode;
          closeCode.reset();
          net::post(ioc, [self = shared_from_this(), code] { self->startCloseOnIo(code); });
        }
        return;
      }
      inFlight = std::move(out.front());
      out.pop_front();
      ownWrite = true;
    }
    ws->async_write(net::buffer(inFlight), [self = shared_from_this()](beast::error_code ec, size_t) { self->wrote(ec); });
  }

  void wrote(beast::error_code ec) {
    std::vector<std::function<void()>> room;
    {
      std::lock_guard lk(mu);
      ownWrite = false;
      outBytes -= inFlight.size();
      if (ec) {
        if (!writeError) writeError = ec.message();
        out.clear();
        outBytes = 0;
      }
      if (ec || outBytes <= kWriteQueueBytes / 2) room = takeRoomWaiters();
    }
    inFlight.clear();
    for (auto& fn : room) fn();
    writeNext();
  }

  // io thread: sends the close frame (the queue is empty) and reports the end of the handshake.
  void startCloseOnIo(uint16_t code) {
    std::function<void(tutil::Status)> done;
    std::optional<std::string> failed;
    {
      std::lock_guard lk(mu);
      done = std::move(closeDone);
      closeDone = nullptr;
      failed = writeError;
    }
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

// The proxy to go through, parsed; none for a direct connection. Only a plain HTTP proxy can be
// asked to CONNECT.
std::optional<URLParts> proxyParts(const std::string& proxyURL) {
  if (proxyURL.empty()) return std::nullopt;
  auto p = parseURL(proxyURL, "http");
  if (!p) throw DialFailure{"proxyconnect: " + tutil::net::RedactURL(p.error().What())};
  if (p->scheme != "http") throw DialFailure{tutil::Sprintf("proxyconnect: unsupported proxy scheme %q", p->scheme)};
  return *p;
}

// TCP connection to the service, or to the proxy when there is one.
net::awaitable<void> connectTcp(TcpStream& tcpLayer, const URLParts& u, const std::optional<URLParts>& proxy) {
  const std::string& host = proxy ? proxy->host : u.host;
  const std::string& port = proxy ? proxy->port : u.port;
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, port, net::use_awaitable);
  beast::error_code ec;
  co_await tcpLayer.async_connect(results, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    throw DialFailure{tutil::Sprintf("%sdial tcp %s: %s", proxy ? "proxyconnect " : "", hostPort(host, port),
                                     ec == beast::error::timeout ? "i/o timeout" : ec.message())};
  }
  tcpLayer.socket().set_option(tcp::no_delay(true));
}

// Asks the proxy for a tunnel to the service (HTTP CONNECT, basic credentials from the proxy
// URL); afterwards the connection carries the service's bytes.
net::awaitable<void> proxyConnect(TcpStream& tcpLayer, const URLParts& proxy, const URLParts& u) {
  std::string authority = hostPort(u.host, u.port);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.userinfo.empty()) {
    std::string cred = percentDecode(proxy.userinfo);
    std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
    enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
    req.set(http::field::proxy_authorization, "Basic " + enc);
  }
  beast::error_code ec;
  co_await http::async_write(tcpLayer, req, net::redirect_error(net::use_awaitable, ec));
  if (ec) throw DialFailure{"proxyconnect: " + ec.message()};
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT has no body
  co_await http::async_read_header(tcpLayer, buf, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (notHttpAnswer(ec)) throw DialFailure{"proxyconnect: malformed HTTP response: " + ec.message(), TunnelErrc::not_http};
    throw DialFailure{"proxyconnect: " + ec.message()};
  }
  auto status = parser.get().result_int();
  if (status != 200) {
    throw DialFailure{tutil::Sprintf("proxyconnect: %d %s", status, std::string(parser.get().reason()))};
  }
  if (buf.size() != 0) throw DialFailure{"proxyconnect: unexpected bytes after the proxy's answer"};
}

// TLS with the service: server name, certificate and host name verified.
net::awaitable<void> tlsHandshake(TunnelConnection::Impl& im, const URLParts& u) {
  auto& tlsStream = im.ws->next_layer().next_layer();
  boost::system::error_code addrEc;
  net::ip::make_address(u.host, addrEc);
  if (addrEc && !SSL_set_tlsext_host_name(tlsStream.native_handle(), u.host.c_str())) {
    throw DialFailure{"tls: unable to set the server name"};
  }
  tlsStream.set_verify_callback(ssl::host_name_verification(u.host));
  beast::error_code ec;
  co_await tlsStream.async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    long vr = SSL_get_verify_result(tlsStream.native_handle());
    if (vr != X509_V_OK) {
      if (unknownAuthority(vr)) {
        throw DialFailure{tutil::Sprintf("tls: failed to verify certificate: x509: certificate signed by unknown authority (%s)",
                                         X509_verify_cert_error_string(vr)),
                          TunnelErrc::untrusted_peer};
      }
      throw DialFailure{tutil::Sprintf("tls: failed to verify certificate: x509: %s", X509_verify_cert_error_string(vr))};
    }
    throw DialFailure{"tls: handshake: " + (ec == beast::error::timeout ? std::string("i/o timeout") : ec.message())};
  }
}

// The WebSocket opening handshake with the caller's headers, in what is left of the dial's time.
net::awaitable<void> websocketHandshake(TunnelConnection::Impl& im, const DialOptions& o, const URLParts& u,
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
  std::string hostHeader = (u.port == "443") ? (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host)
                                             : hostPort(u.host, u.port);
  beast::error_code ec;
  co_await im.ws->async_handshake(res, hostHeader, u.target, net::redirect_error(net::use_awaitable, ec));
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
  im.ws->next_layer().holdBack = [&im] { return im.holdBack(); };
}

// TCP (through the proxy when there is one), TLS and WebSocket handshakes, all within the
// dial's handshake time-out. The frame holds the connection's state until the dial has ended.
net::awaitable<void> dialCo(std::shared_ptr<TunnelConnection::Impl> keep, const DialOptions& o, const URLParts& u,
                            const std::string& proxyURL) {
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
  co_await tlsHandshake(im, u);
  co_await websocketHandshake(im, o, u, deadline);
  prepareForMessages(im);
}

// The tunnel's URL: "wss" only.
tutil::Result<URLParts> parseTunnelURL(const std::string& url) {
  auto u = parseURL(url, "wss");
  if (!u) return tutil::Fail(u.error());
  if (u->scheme != "wss") return tutil::Fail(tutil::Sprintf("unsupported scheme %q", u->scheme));
  return u;
}

// The client TLS context: the network layer's floor, peers verified against the shared trust store.
tutil::Status setUpTls(ssl::context& tls) {
  tutil::net::ApplyTlsFloor(tls.native_handle());
  tls.set_verify_mode(ssl::verify_peer);
  return tutil::net::UseSharedTrustStore(tls.native_handle());
}

// The text the supervisor logs for a dial that ended with an exception.
tutil::Error dialFailure(std::exception_ptr e, const URLParts& u, bool viaProxy) {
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
tutil::Status runDial(const std::shared_ptr<TunnelConnection::Impl>& im, const DialOptions& o, const URLParts& u,
                      const std::string& proxyURL) {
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
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  if (im.networkClosed && !im.writeError) im.writeError = "use of closed network connection";
  if (im.writeError) return tutil::Fail(*im.writeError);
  if (im.closing) return tutil::Fail("tunnel closing");
  im.outBytes += data.size();
  im.out.push_back(std::move(data));
  if (!im.writing) {
    im.writing = true;
    lk.unlock();
    net::post(im.ioc, [self = impl_] { self->writeNext(); });
  }
  return {};
}

bool TunnelConnection::Full() {
  std::lock_guard lk(impl_->mu);
  return impl_->outBytes >= kWriteQueueBytes;
}

void TunnelConnection::WhenRoom(std::function<void()> fn) {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.outBytes >= kWriteQueueBytes && !im.writeError && !im.closing && !im.networkClosed) {
      im.roomWaiters.push_back(std::move(fn));
      return;
    }
  }
  net::post(im.ioc, std::move(fn));
}

tutil::Status TunnelConnection::WriteClose(uint16_t code) {
  auto p = std::make_shared<std::promise<tutil::Status>>();
  auto f = p->get_future();
  StartClose(code, [p](tutil::Status st) { p->set_value(std::move(st)); });
  return f.get();
}

void TunnelConnection::StartClose(uint16_t code, std::function<void(tutil::Status)> done) {
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  if (im.writeError) {
    std::string err = *im.writeError;
    lk.unlock();
    done(tutil::Fail(err));
    return;
  }
  // The close frame follows every message queued before it: the io thread sends it when the
  // queue has run empty.
  im.closeDone = std::move(done);
  if (im.writing) {
    im.closeCode = code;
    return;
  }
  lk.unlock();
  net::post(im.ioc, [self = impl_, code] { self->startCloseOnIo(code); });
}

void TunnelConnection::BeginClose() {
  Impl& im = *impl_;
  std::vector<std::function<void()>> room;
  {
    std::lock_guard lk(im.mu);
    im.closing = true;
    room = im.takeRoomWaiters();
  }
  for (auto& fn : room) net::post(im.ioc, std::move(fn));
}

void TunnelConnection::CloseNetwork() {
  Impl& im = *impl_;
  std::vector<std::function<void()>> room;
  {
    std::lock_guard lk(im.mu);
    im.networkClosed = true;
    room = im.takeRoomWaiters();
  }
  for (auto& fn : room) net::post(im.ioc, std::move(fn));
  im.runOnIo([&] {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(*im.ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    return 0;
  });
}

}  // namespace proxy
