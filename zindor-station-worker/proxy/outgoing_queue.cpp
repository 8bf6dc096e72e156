#include "proxy/outgoing_queue.hpp"

#include <utility>

namespace proxy {

tutil::Status OutgoingQueue::Push(std::string&& data, bool& startWriter) {
  std::lock_guard lk(mu_);
  startWriter = false;
  if (networkClosed_ && !writeError_) writeError_ = "use of closed network connection";
  if (writeError_) return tutil::Fail(*writeError_);
  if (closing_) return tutil::Fail("tunnel closing");
  bytes_ += data.size();
  out_.push_back(std::move(data));
  if (!writing_) {
    writing_ = true;
    startWriter = true;
  }
  return {};
}

bool OutgoingQueue::Full() {
  std::lock_guard lk(mu_);
  return bytes_ >= bound_;
}

std::optional<OutgoingQueue::Callback> OutgoingQueue::KeepUntilRoom(Callback fn) {
  std::lock_guard lk(mu_);
  if (bytes_ >= bound_ && !writeError_ && !closing_ && !networkClosed_) {
    roomWaiters_.push_back(std::move(fn));
    return std::nullopt;
  }
  return fn;
}

bool OutgoingQueue::TakeNext(std::string& message, std::optional<uint16_t>& closeCode) {
  std::lock_guard lk(mu_);
  if (out_.empty() || writeError_) {
    writing_ = false;
    closeCode = closeCode_;
    closeCode_.reset();
    return false;
  }
  message = std::move(out_.front());
  out_.pop_front();
  ownWrite_ = true;
  return true;
}

std::vector<OutgoingQueue::Callback> OutgoingQueue::Written(size_t bytes, const std::optional<std::string>& failure) {
  std::lock_guard lk(mu_);
  ownWrite_ = false;
  bytes_ -= bytes;
  if (failure) {
    if (!writeError_) writeError_ = failure;
    out_.clear();
    bytes_ = 0;
  }
  if (failure || bytes_ <= bound_ / 2) return takeRoomWaiters();
  return {};
}

bool OutgoingQueue::HoldBack() {
  std::lock_guard lk(mu_);
  return ownWrite_ && !out_.empty() && !writeError_;
}

std::optional<std::string> OutgoingQueue::RequestClose(uint16_t code, CloseDone& done, bool& sendNow) {
  std::lock_guard lk(mu_);
  sendNow = false;
  if (writeError_) return writeError_;
  closeDone_ = std::move(done);
  if (writing_) {
    closeCode_ = code;
  } else {
    sendNow = true;
  }
  return std::nullopt;
}

OutgoingQueue::CloseDone OutgoingQueue::TakeCloseDone(std::optional<std::string>& failure) {
  std::lock_guard lk(mu_);
  CloseDone done = std::move(closeDone_);
  closeDone_ = nullptr;
  failure = writeError_;
  return done;
}

std::vector<OutgoingQueue::Callback> OutgoingQueue::BeginClose() {
  std::lock_guard lk(mu_);
  closing_ = true;
  return takeRoomWaiters();
}

std::vector<OutgoingQueue::Callback> OutgoingQueue::NetworkClosed() {
  std::lock_guard lk(mu_);
  networkClosed_ = true;
  return takeRoomWaiters();
}

std::vector<OutgoingQueue::Callback> OutgoingQueue::takeRoomWaiters() {
  std::vector<Callback> w;
  w.swap(roomWaiters_);
  return w;
}

}  // namespace proxy
