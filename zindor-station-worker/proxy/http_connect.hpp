// The tunnel through an HTTP proxy: the proxy's URL taken apart and the CONNECT request that makes
// the proxy's connection carry the service's bytes. Only the tunnel's connection files include
// this (Asio, Beast). Failures are thrown as DialFailure (proxy/dial_failure.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "proxy/tunnel_streams.hpp"
#include "tutil/net/url.hpp"

namespace proxy {

// The proxy to go through, parsed; none for a direct connection (proxyURL empty). Only a plain
// HTTP proxy can be asked to CONNECT.
std::optional<tutil::net::ParsedURL> proxyParts(const std::string& proxyURL);

// Asks the proxy (tcpLayer is connected to it) for a tunnel to the service at u (HTTP CONNECT,
// Basic credentials from the proxy URL's user information); afterwards the connection carries the
// service's bytes.
boost::asio::awaitable<void> proxyConnect(TcpStream& tcpLayer, const tutil::net::ParsedURL& proxy,
                                          const tutil::net::ParsedURL& u);

}  // namespace proxy
