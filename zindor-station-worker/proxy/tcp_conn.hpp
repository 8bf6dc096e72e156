// A plain TCP connection to a local target ("host:port", "[v6]:port"), used by the tunnelled
// clients. Shutdown() wakes a blocked reader; the descriptor is closed when the last holder lets
// the object go, so a descriptor is never reused under a thread that still reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tutil/error.hpp"

namespace proxy {

// An I/O error of a connection, classified the way the tunnel needs it.
struct ConnError {
  enum class Kind { None, Eof, Timeout, Temporary, Other };
  Kind kind = Kind::None;
  std::string message;

  static ConnError FromErrno(int err);
  static ConnError Eof() { return ConnError{Kind::Eof, "EOF"}; }
  static ConnError Other(std::string msg) { return ConnError{Kind::Other, std::move(msg)}; }
  bool IsError() const { return kind != Kind::None; }
};

inline const std::string& ToLogText(const ConnError& e) { return e.message; }

// False for no error and for the end of the stream; true for time-outs and temporary errors.
bool isRecoverableConnError(const ConnError& err);

class TcpConn {
 public:
  // Connects within connectTimeout. The error names the target.
  static tutil::Result<std::shared_ptr<TcpConn>> Dial(const std::string& target, std::chrono::milliseconds connectTimeout);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads what is there (at most size bytes); n > 0, or an error (Eof at the end of the stream).
  size_t Read(char* buf, size_t size, ConnError& err);
  // Writes all of data unless an error stops it; returns the bytes written.
  size_t Write(std::string_view data, ConnError& err);
  // Ends both directions; blocked reads and writes return.
  void Shutdown();

 private:
  explicit TcpConn(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace proxy
