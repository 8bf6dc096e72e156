// The outgoing side of the tunnel's connection, without the network: the binary messages that any
// thread queues and the io thread writes one by one in the order queued, the writers waiting for
// room, the first write failure, and the close frame that waits for the queue to run empty.
// Thread-safe; the methods marked "io thread" are called by the one writer on the io thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tutil/error.hpp"

namespace proxy {

class OutgoingQueue {
 public:
  using Callback = std::function<void()>;
  using CloseDone = std::function<void(tutil::Status)>;

  // bound: the bytes queued (and being written) from which the queue counts as full.
  explicit OutgoingQueue(size_t bound) : bound_(bound) {}

  // Queues one message. Fails when an earlier write failed, the network connection was closed or
  // the session is closing. startWriter is set when no write runs: the caller starts the io
  // thread's writer.
  tutil::Status Push(std::string&& data, bool& startWriter);
  // Whether the bound is reached.
  bool Full();
  // Keeps fn for when the queue has room again (half the bound), or has failed or began to close;
  // gives it back when the queue is not full now (the caller posts it).
  std::optional<Callback> KeepUntilRoom(Callback fn);

  // io thread: moves the queue head into message; false when the queue is empty or has failed, and
  // the writer stops. Then closeCode holds the code of a close frame that waited for the queue.
  bool TakeNext(std::string& message, std::optional<uint16_t>& closeCode);
  // io thread: the message taken last (bytes long) is written; failure: the error that ended it,
  // which ends the queue. Gives back the writers to call now.
  std::vector<Callback> Written(size_t bytes, const std::optional<std::string>& failure);
  // io thread: whether the bytes being written may wait for the next message: only while one of
  // the queue's messages is being written and another is queued (that one's write sends them).
  bool HoldBack();

  // The close frame follows every message queued before it. Gives back an earlier write failure
  // (done is left to the caller, who reports it). Otherwise done is moved in for the io thread
  // (TakeCloseDone), and sendNow says whether the caller starts the close (no write runs) or the
  // writer starts it once the queue has run empty (TakeNext).
  std::optional<std::string> RequestClose(uint16_t code, CloseDone& done, bool& sendNow);
  // io thread: the kept done of the close request and the write failure, if any.
  CloseDone TakeCloseDone(std::optional<std::string>& failure);

  // The session is ending: every later Push fails ("tunnel closing"). Gives back the writers
  // waiting for room.
  std::vector<Callback> BeginClose();
  // The network connection is closed: every later Push fails. Gives back the writers waiting for
  // room.
  std::vector<Callback> NetworkClosed();

 private:
  // Takes the writers waiting for room (mu_ held); the caller calls them once mu_ is released.
  std::vector<Callback> takeRoomWaiters();

  const size_t bound_;
  std::mutex mu_;
  // Messages in the order queued. bytes_ counts them and the one being written.
  std::deque<std::string> out_;
  size_t bytes_ = 0;
  bool writing_ = false;   // the io thread owns the queue head (a write is scheduled or running)
  bool ownWrite_ = false;  // the message taken last is being written
  bool networkClosed_ = false;
  bool closing_ = false;  // BeginClose: no more messages are taken
  std::vector<Callback> roomWaiters_;
  // The close frame goes out once the queue is empty (the writer starts it).
  std::optional<uint16_t> closeCode_;
  CloseDone closeDone_;
  std::optional<std::string> writeError_;  // the first failure; every later write reports it
};

}  // namespace proxy
