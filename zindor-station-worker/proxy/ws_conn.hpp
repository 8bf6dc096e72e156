// The tunnel's WebSocket connection over TLS (client side). Keeps the WebSocket library out of
// every other file. Writes (binary messages and the close frame) must be serialised by the
// caller. Its parts: the dial through a proxy (http_connect.hpp), TLS (tls_client.hpp), the
// outgoing queue (outgoing_queue.hpp), the write coalescing under the WebSocket
// (coalescing_stream.hpp) and the read buffer (message_read_buffer.hpp).
//
// The network work runs on the tunnel's io thread (proxy/tunnel_io.hpp). Reading: once started,
// every message is handed to the reader's callback on that thread as it arrives; the callback
// must not wait (the service's pings are answered only while messages are read). Writing:
// WriteBinary queues the message and returns at once, whatever the queue holds; a writer that
// can wait (a client's local socket) asks whether the queue is full and, when it is, has
// WhenRoom call it back once half of it is written. Messages that are already queued when one is
// written go out with it in one TLS write (each still its own WebSocket message; a lone message
// is never held back). A failed write ends the queue and every later WriteBinary (and
// WriteClose) returns that failure.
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

// Bytes of outgoing messages queued (and being written) from which the queue counts as full.
inline constexpr size_t kWriteQueueBytes = 256 * 1024;
// The WebSocket write buffer: a whole data message (32-byte header and up to 4096 bytes) fits.
inline constexpr size_t kWriteBufferBytes = 16 * 1024;

struct TunnelConnection {
  struct Impl;

  static tutil::Result<std::shared_ptr<TunnelConnection>> Dial(const DialOptions& options);
  ~TunnelConnection();

  // Called on the io thread with each whole message (text or binary) in order, and then once with
  // the error that ended the reading (the service's close, a failure); returns false to stop
  // reading (then it is not called again). Start once per connection.
  using MessageHandler = std::function<bool(tutil::Result<std::string>&&)>;
  void StartReading(MessageHandler onMessage);
  // Queues one binary message without waiting; an error when an earlier write failed, the network
  // connection was closed or the session is closing (BeginClose).
  tutil::Status WriteBinary(std::string_view data);
  tutil::Status WriteBinary(std::string&& data);
  // Whether kWriteQueueBytes or more are queued: a writer that can wait should (WhenRoom).
  bool Full();
  // fn runs once on the io thread when the queue has been written down to half its bound, or the
  // connection failed or began to close; soon (posted) when the queue is not full now.
  void WhenRoom(std::function<void()> fn);
  // Sends the WebSocket close frame with the code and an empty reason, after every message
  // queued before it, and waits for the close handshake (never on the io thread).
  tutil::Status WriteClose(uint16_t code);
  // The same without waiting: done is called (on the io thread) when the close
  // handshake ended, or failed. The caller bounds the wait and cuts the connection
  // (CloseNetwork) when the service does not take the queued messages.
  void StartClose(uint16_t code, std::function<void(tutil::Status)> done);
  // The session is ending: every later WriteBinary fails at once ("tunnel closing") and the
  // writers waiting for room are called; messages already queued still go out before the close
  // frame.
  void BeginClose();
  // Closes the network connection; reads and writes under way end with an error.
  void CloseNetwork();

  explicit TunnelConnection(std::shared_ptr<Impl> impl);
  // The io thread's handlers hold the state too, so it lives until the last of them ran.
  std::shared_ptr<Impl> impl_;
};

}  // namespace proxy
