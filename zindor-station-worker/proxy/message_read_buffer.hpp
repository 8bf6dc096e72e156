// The buffer the tunnel's WebSocket reads each message into. Only the tunnel's connection files
// include this (Asio).
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace proxy {

// The room a message is read into at first: a data message of the service with up to 16 KiB.
constexpr size_t kReadReserve = 16 * 1024 + 64;

// The buffer a message is read into: its own string, grown without first zero-filling the bytes
// that the read is about to write (a dynamic buffer in Asio's sense).
class MessageReadBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit MessageReadBuffer(std::string& s) : s_(&s), size_(s.size()) {}
  size_t size() const { return size_; }
  size_t max_size() const { return s_->max_size(); }
  size_t capacity() const { return s_->capacity(); }
  const_buffers_type data() const { return {s_->data(), size_}; }
  mutable_buffers_type prepare(size_t n) {
    if (n > max_size() - size_) throw std::length_error("message too long");
    s_->resize_and_overwrite(size_ + n, [](char*, size_t len) { return len; });
    return {s_->data() + size_, n};
  }
  void commit(size_t n) {
    size_ += std::min(n, s_->size() - size_);
    s_->resize(size_);
  }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_->erase(0, n);
    size_ -= n;
  }

 private:
  std::string* s_;
  size_t size_;
};

}  // namespace proxy
