// The service side of the tunnel for the proxy tests: a self-signed certificate for 127.0.0.1
// (trusted through SSL_CERT_FILE) and a loopback TLS WebSocket server that accepts one connection
// and hands it to the test's script on the server's own thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tutil/process.hpp"

namespace proxy {
namespace wstest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// A self-signed certificate for 127.0.0.1, trusted through SSL_CERT_FILE for the whole program.
struct Certificate {
  std::filesystem::path dir;
  std::string cert, key;
  Certificate() {
    dir = std::filesystem::temp_directory_path() / ("zs_wspipe_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    tutil::ProcessOptions o;
    o.args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
              "-addext", "subjectAltName=IP:127.0.0.1"};
    o.timeLimit = std::chrono::seconds(30);
    (void)tutil::RunProcess(o);
  }
  ~Certificate() { std::filesystem::remove_all(dir); }
  static Certificate& Get() {
    static Certificate c;
    return c;
  }
};

// The service side: accepts one WebSocket connection over TLS and hands it to the test's script,
// which runs on the server's own thread.
class WsServer {
 public:
  using Ws = websocket::stream<beast::ssl_stream<tcp::socket>>;

  explicit WsServer(std::function<void(Ws&)> script, int recvBuf = 0) : script_(std::move(script)) {
    tls_.use_certificate_chain_file(Certificate::Get().cert);
    tls_.use_private_key_file(Certificate::Get().key, ssl::context::pem);
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    if (recvBuf > 0) acceptor_.set_option(net::socket_base::receive_buffer_size(recvBuf));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      try {
        tcp::socket s(ioc_);
        acceptor_.accept(s);
        Ws ws(std::move(s), tls_);
        ws.next_layer().handshake(ssl::stream_base::server);
        ws.accept();
        ws.read_message_max(64 * 1024 * 1024);
        script_(ws);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
  }
  ~WsServer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/proxy/request-tunnel"; }
  const std::string& Error() const { return error_; }

  static std::string Read(Ws& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }

 private:
  std::function<void(Ws&)> script_;
  net::io_context ioc_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  int port_ = 0;
  std::thread thread_;
  std::string error_;
};

}  // namespace wstest
}  // namespace proxy
