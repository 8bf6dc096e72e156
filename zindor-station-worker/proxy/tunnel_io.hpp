// The tunnel's one io thread ("proxy-io"): the WebSocket connection to the service and every
// tunnelled client's TCP connection run their network work on it, so bytes move from one to the
// other without a hand-over between threads. Handlers on it never wait: what waits for a peer
// is queued (and bounded) instead. Only the tunnel's own files include this (Asio).
#pragma once

#include <boost/asio/io_context.hpp>

namespace proxy {

// Started on first use and kept for the life of the process (never destroyed, so no handler can
// outlive it).
boost::asio::io_context& TunnelIo();

}  // namespace proxy
