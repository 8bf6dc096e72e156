#include "proxy/tcp_conn.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tutil/format.hpp"

namespace proxy {

ConnError ConnError::FromErrno(int err) {
  ConnError e;
  e.message = std::strerror(err);
  if (err == ETIMEDOUT || err == EWOULDBLOCK || err == EAGAIN) {
    e.kind = err == ETIMEDOUT ? Kind::Timeout : Kind::Temporary;
  } else if (err == EINTR || err == ENOBUFS || err == ENOMEM) {
    e.kind = Kind::Temporary;
  } else {
    e.kind = Kind::Other;
  }
  return e;
}

bool isRecoverableConnError(const ConnError& err) {
  return err.kind == ConnError::Kind::Timeout || err.kind == ConnError::Kind::Temporary;
}

namespace {

bool splitHostPort(const std::string& target, std::string& host, std::string& port) {
  size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 >= target.size()) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

// Non-blocking connect bounded by the deadline; returns the connected descriptor or -1 (errno
// in err).
int connectOne(const addrinfo* ai, std::chrono::milliseconds timeout, int& err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      err = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      err = r < 0 ? errno : (soErr != 0 ? soErr : errno);
      ::close(fd);
      return -1;
    }
  }
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

tutil::Result<std::shared_ptr<TcpConn>> TcpConn::Dial(const std::string& target, std::chrono::milliseconds connectTimeout) {
  std::string host, port;
  if (!splitHostPort(target, host, port)) return tutil::Fail(tutil::Sprintf("dial tcp %s: missing port in address", target));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return tutil::Fail(tutil::Sprintf("dial tcp %s: lookup %s: %s", target, host, ::gai_strerror(gai)));
  int err = 0;
  int fd = -1;
  for (const addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) fd = connectOne(ai, connectTimeout, err);
  ::freeaddrinfo(res);
  if (fd < 0) {
    const char* what = err == ETIMEDOUT ? "i/o timeout" : std::strerror(err);
    return tutil::Fail(tutil::Sprintf("dial tcp %s: connect: %s", target, what));
  }
  return std::shared_ptr<TcpConn>(new TcpConn(fd));
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

size_t TcpConn::Read(char* buf, size_t size, ConnError& err) {
  err = ConnError{};
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      err = ConnError::Eof();
      return 0;
    }
    if (errno == EINTR) continue;
    err = ConnError::FromErrno(errno);
    return 0;
  }
}

size_t TcpConn::Write(std::string_view data, ConnError& err) {
  err = ConnError{};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ConnError::FromErrno(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void TcpConn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace proxy
