// The layers under the tunnel's WebSocket: TCP on the tunnel's io thread, then TLS. Only the
// tunnel's connection files include this (Asio, Beast).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace proxy {

// The TCP layer runs on the tunnel's io thread's own executor type: no type-erased executor to
// copy and destroy in every operation.
using TcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using TlsStream = boost::beast::ssl_stream<TcpStream>;

}  // namespace proxy
