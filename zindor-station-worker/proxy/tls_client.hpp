// TLS towards the tunnel's service: the client context and the handshake. Only the tunnel's
// connection files include this (Asio, OpenSSL). Handshake failures are thrown as DialFailure
// (proxy/dial_failure.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string>

#include "proxy/tunnel_streams.hpp"
#include "tutil/error.hpp"

namespace proxy {

// The client TLS context: the network layer's floor, peers verified against the shared trust store.
tutil::Status setUpTls(boost::asio::ssl::context& tls);

// TLS with the service at host: server name (for a host name), certificate and host name
// verified. A certificate from an unknown authority fails with tutil::Errc::untrusted_peer.
boost::asio::awaitable<void> tlsHandshake(TlsStream& tlsStream, const std::string& host);

}  // namespace proxy
