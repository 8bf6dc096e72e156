// Loopback peers on the device side for the tunnel tests: a listener on a port the system picks,
// and a target whose connects are never answered.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace proxy {
namespace peers {

inline int listenLoopback(int backlog, int recvBuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (recvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof recvBuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

inline std::string targetOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A listener whose accept queue is full: a connect to it is never answered.
class Unanswering {
 public:
  Unanswering() {
    fd_ = listenLoopback(0);
    target_ = targetOf(fd_);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i < 3; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fill_.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Unanswering() {
    for (int s : fill_) ::close(s);
    ::close(fd_);
  }
  const std::string& Target() const { return target_; }

 private:
  int fd_ = -1;
  std::string target_;
  std::vector<int> fill_;
};

}  // namespace peers
}  // namespace proxy
