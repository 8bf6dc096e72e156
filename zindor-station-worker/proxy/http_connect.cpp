#include "proxy/http_connect.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "proxy/dial_failure.hpp"
#include "tutil/base64.hpp"
#include "tutil/format.hpp"

namespace proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::optional<tutil::net::ParsedURL> proxyParts(const std::string& proxyURL) {
  if (proxyURL.empty()) return std::nullopt;
  auto p = tutil::net::ParseURL(proxyURL);
  if (!p) throw DialFailure{"proxyconnect: " + p.error().What()};
  if (p->scheme != "http") throw DialFailure{tutil::Sprintf("proxyconnect: unsupported proxy scheme %q", p->scheme)};
  return *p;
}

net::awaitable<void> proxyConnect(TcpStream& tcpLayer, const tutil::net::ParsedURL& proxy,
                                  const tutil::net::ParsedURL& u) {
  std::string authority = u.HostPort();
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.userInfo.empty()) {
    req.set(http::field::proxy_authorization,
            "Basic " + tutil::Base64Encode(tutil::net::PercentDecode(proxy.userInfo)));
  }
  beast::error_code ec;
  co_await http::async_write(tcpLayer, req, net::redirect_error(net::use_awaitable, ec));
  if (ec) throw DialFailure{"proxyconnect: " + ec.message()};
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT has no body
  co_await http::async_read_header(tcpLayer, buf, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    if (notHttpAnswer(ec))
      throw DialFailure{"proxyconnect: malformed HTTP response: " + ec.message(), TunnelErrc::not_http};
    throw DialFailure{"proxyconnect: " + ec.message()};
  }
  auto status = parser.get().result_int();
  if (status != 200) {
    throw DialFailure{tutil::Sprintf("proxyconnect: %d %s", status, std::string(parser.get().reason()))};
  }
  if (buf.size() != 0) throw DialFailure{"proxyconnect: unexpected bytes after the proxy's answer"};
}

}  // namespace proxy
