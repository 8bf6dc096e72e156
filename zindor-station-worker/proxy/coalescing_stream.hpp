// The write coalescing under the tunnel's WebSocket. Only the tunnel's connection files include
// this (Asio, Beast).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "proxy/tunnel_streams.hpp"

namespace proxy {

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
    return boost::asio::async_initiate<WriteHandler, void(boost::beast::error_code, size_t)>(
        [this](auto h, const ConstBufferSequence& b) { initiateWrite(std::move(h), b); }, handler, buffers);
  }

 private:
  static constexpr size_t kMaxKept = 64 * 1024;

  template <typename Handler, typename ConstBufferSequence>
  void initiateWrite(Handler h, const ConstBufferSequence& b) {
    size_t n = boost::asio::buffer_size(b);
    bool hold = holdBack && kept_.size() + n <= kMaxKept && holdBack();
    if (!hold && kept_.empty()) {
      next_.async_write_some(b, std::move(h));
      return;
    }
    size_t at = kept_.size();
    kept_.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(kept_.data() + at, n), b);
    if (hold) {
      boost::asio::post(get_executor(), boost::beast::bind_front_handler(std::move(h), boost::beast::error_code{}, n));
      return;
    }
    sending_.swap(kept_);
    kept_.clear();
    boost::asio::async_write(next_, boost::asio::buffer(sending_),
                             [this, h = std::move(h), n](boost::beast::error_code ec, size_t) mutable {
                               sending_.clear();
                               std::move(h)(ec, ec ? size_t{0} : n);
                             });
  }

  TlsStream next_;
  std::string kept_;
  std::string sending_;
};

// The WebSocket's closing reaches the TLS layer through these (found by argument-dependent lookup).
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, CoalescingStream& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, CoalescingStream& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

}  // namespace proxy
