// The tunnel's WebSocket connection over TLS (client side). Keeps the WebSocket library out of
// every other file. One reader at a time may call Read; writes (binary messages and the close
// frame) must be serialised by the caller; a read and a write may run at the same time.
//
// The connection's own io thread does the network work. Writes are pipelined: WriteBinary queues
// the message and returns while earlier ones are still being written, in order; when
// kWriteQueueBytes are queued it waits until half of them are written, so a service that reads
// slowly slows the writers down instead of growing the queue. Messages that are already queued
// when one is written go out with it in one TLS write (each still its own WebSocket message; a
// lone message is never held back). A failed write ends the queue and
// every later WriteBinary (and WriteClose) returns that failure. Reads are read ahead by the io
// thread up to kReadAheadBytes; beyond that the connection stops reading until Read takes one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Bytes of outgoing messages queued (and being written) before WriteBinary waits.
inline constexpr size_t kWriteQueueBytes = 256 * 1024;
// Bytes of incoming messages read ahead before the connection stops reading.
inline constexpr size_t kReadAheadBytes = 256 * 1024;
// The WebSocket write buffer: a whole data message (32-byte header and up to 4096 bytes) fits.
inline constexpr size_t kWriteBufferBytes = 16 * 1024;

struct TunnelConnection {
  struct Impl;

  static tutil::Result<std::shared_ptr<TunnelConnection>> Dial(const DialOptions& options);
  ~TunnelConnection();

  // One whole message (text or binary).
  tutil::Result<std::string> Read();
  // Queues one binary message (see above); an error when an earlier write failed or the
  // network connection was closed.
  tutil::Status WriteBinary(std::string_view data);
  tutil::Status WriteBinary(std::string&& data);
  // Sends the WebSocket close frame with the code and an empty reason, after every message
  // queued before it, and waits for the close handshake.
  tutil::Status WriteClose(uint16_t code);
  // The same without waiting: done is called (on the connection's io thread) when the close
  // handshake ended, or failed. The caller bounds the wait and cuts the connection
  // (CloseNetwork) when the service does not take the queued messages.
  void StartClose(uint16_t code, std::function<void(tutil::Status)> done);
  // The session is ending: writers waiting for room in the queue, and every later WriteBinary,
  // fail at once ("tunnel closing"); messages already queued still go out before the close frame.
  void BeginClose();
  // Closes the network connection; blocked reads and writes end with an error.
  void CloseNetwork();

  explicit TunnelConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace proxy
