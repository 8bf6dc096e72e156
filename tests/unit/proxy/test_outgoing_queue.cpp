// The tunnel connection's outgoing queue without a network: the order of the writes, the room
// that writers wait for, holding bytes back for the next message, the first failure, and the
// close frame that follows the queued messages.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proxy/outgoing_queue.hpp"

namespace proxy {
namespace {

// The io thread's writer: takes the next message, as the connection does after each write.
std::optional<std::string> take(OutgoingQueue& q, std::optional<uint16_t>* closeCode = nullptr) {
  std::string msg;
  std::optional<uint16_t> code;
  bool got = q.TakeNext(msg, code);
  if (closeCode) *closeCode = code;
  return got ? std::optional<std::string>(msg) : std::nullopt;
}

TEST(OutgoingQueue, WritesInOrderAndHoldsBackOnlyWhileAnotherMessageWaits) {
  OutgoingQueue q(100);
  bool start = false;
  ASSERT_TRUE(q.Push("a", start));
  EXPECT_TRUE(start);  // no write runs: the caller starts the writer
  ASSERT_TRUE(q.Push("bb", start));
  EXPECT_FALSE(start);  // the running writer takes it
  EXPECT_EQ(take(q), "a");
  EXPECT_TRUE(q.HoldBack());  // "bb" follows at once
  EXPECT_TRUE(q.Written(1, std::nullopt).empty());
  EXPECT_EQ(take(q), "bb");
  EXPECT_FALSE(q.HoldBack());  // nothing follows: the bytes go out now
  q.Written(2, std::nullopt);
  EXPECT_EQ(take(q), std::nullopt);  // the writer stops ...
  ASSERT_TRUE(q.Push("c", start));
  EXPECT_TRUE(start);  // ... and the next message starts it again
}

TEST(OutgoingQueue, WritersWaitingForRoomAreCalledAtHalfTheBound) {
  OutgoingQueue q(100);
  bool start = false;
  int called = 0;
  EXPECT_TRUE(q.KeepUntilRoom([&] { ++called; }).has_value());  // not full: given back at once
  ASSERT_TRUE(q.Push(std::string(60, 'x'), start));
  EXPECT_FALSE(q.Full());
  ASSERT_TRUE(q.Push(std::string(60, 'y'), start));
  EXPECT_TRUE(q.Full());  // the message being written still counts
  EXPECT_FALSE(q.KeepUntilRoom([&] { ++called; }).has_value());
  ASSERT_TRUE(take(q));
  EXPECT_TRUE(q.Written(60, std::nullopt).empty());  // 60 bytes left: more than half
  ASSERT_TRUE(take(q));
  for (auto& fn : q.Written(60, std::nullopt)) fn();
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(q.Full());
}

TEST(OutgoingQueue, TheFirstFailureEndsTheQueueAndEveryLaterWrite) {
  // A failed write, a closed network connection and a session that is closing each refuse the
  // next message (with their own text) and let every writer waiting for room go.
  struct Case {
    const char* name;
    std::function<std::vector<OutgoingQueue::Callback>(OutgoingQueue&)> end;
    std::string refusal;
  };
  const Case cases[] = {
      {"write failed", [](OutgoingQueue& q) { return q.Written(60, std::string("broken pipe")); }, "broken pipe"},
      {"network closed", [](OutgoingQueue& q) { return q.NetworkClosed(); }, "use of closed network connection"},
      {"closing", [](OutgoingQueue& q) { return q.BeginClose(); }, "tunnel closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingQueue q(100);
    bool start = false;
    int called = 0;
    ASSERT_TRUE(q.Push(std::string(60, 'x'), start));
    ASSERT_TRUE(q.Push(std::string(60, 'y'), start));
    ASSERT_FALSE(q.KeepUntilRoom([&] { ++called; }).has_value());
    ASSERT_TRUE(take(q));
    for (auto& fn : c.end(q)) fn();
    EXPECT_EQ(called, 1);
    auto st = q.Push("z", start);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.refusal);
    EXPECT_TRUE(q.KeepUntilRoom([] {}).has_value());  // nobody waits for a queue that has ended
  }
  OutgoingQueue q(100);
  bool start = false;
  ASSERT_TRUE(q.Push("a", start));
  ASSERT_TRUE(q.Push("b", start));
  ASSERT_TRUE(take(q));
  q.Written(1, std::string("broken pipe"));
  EXPECT_EQ(take(q), std::nullopt);  // "b" is dropped with the failure
  OutgoingQueue::CloseDone done = [](tutil::Status) {};
  bool sendNow = true;
  EXPECT_EQ(q.RequestClose(1000, done, sendNow), std::optional<std::string>("broken pipe"));
  EXPECT_FALSE(sendNow);
  EXPECT_TRUE(done);  // left to the caller, who reports the failure
}

TEST(OutgoingQueue, TheCloseFrameFollowsTheQueuedMessages) {
  OutgoingQueue q(100);
  bool start = false;
  OutgoingQueue::CloseDone done = [](tutil::Status) {};
  bool sendNow = false;
  ASSERT_EQ(q.RequestClose(1000, done, sendNow), std::nullopt);
  EXPECT_TRUE(sendNow);  // nothing queued: the caller starts the close at once

  OutgoingQueue busy(100);
  ASSERT_TRUE(busy.Push("a", start));
  done = [](tutil::Status) {};
  ASSERT_EQ(busy.RequestClose(1001, done, sendNow), std::nullopt);
  EXPECT_FALSE(sendNow);  // the writer starts it once "a" is written
  std::optional<uint16_t> code;
  EXPECT_EQ(take(busy, &code), "a");
  EXPECT_EQ(code, std::nullopt);
  busy.Written(1, std::nullopt);
  EXPECT_EQ(take(busy, &code), std::nullopt);
  EXPECT_EQ(code, std::optional<uint16_t>(1001));
  std::optional<std::string> failure;
  EXPECT_TRUE(busy.TakeCloseDone(failure));
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_FALSE(busy.TakeCloseDone(failure));  // reported once
}

}  // namespace
}  // namespace proxy
