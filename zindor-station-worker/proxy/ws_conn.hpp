// The tunnel's WebSocket connection over TLS (client side). Keeps the WebSocket library out of
// every other file. One reader at a time may call Read; writes (binary messages and the close
// frame) must be serialised by the caller; a read and a write may run at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tutil/error.hpp"

namespace proxy {

struct DialOptions {
  std::string url;  // wss://host[:port]/path[?query]
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds handshakeTimeout{45000};  // TCP, proxy, TLS and WebSocket handshakes in all
};

// The HTTP proxy to use for host:port from https_proxy / HTTPS_PROXY, unless no_proxy /
// NO_PROXY exempts the host; empty when none. The result is a URL ("http://[user:pw@]host:port").
std::string ProxyForHost(const std::string& host, const std::string& port);

struct TunnelConnection {
  struct Impl;

  static tutil::Result<std::shared_ptr<TunnelConnection>> Dial(const DialOptions& options);
  ~TunnelConnection();

  // One whole message (text or binary).
  tutil::Result<std::string> Read();
  tutil::Status WriteBinary(std::string_view data);
  // Sends the WebSocket close frame with the code and an empty reason.
  tutil::Status WriteClose(uint16_t code);
  // Closes the network connection; blocked reads and writes end with an error.
  void CloseNetwork();

  explicit TunnelConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace proxy
