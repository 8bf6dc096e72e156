// Connection errors of the tunnelled clients' TCP connections to local targets ("host:port",
// "[v6]:port"), classified the way the tunnel needs them.
#pragma once

#include <string>
#include <utility>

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

// Splits "host:port" or "[v6]:port" (brackets removed); false when there is no port.
bool splitHostPort(const std::string& target, std::string& host, std::string& port);

}  // namespace proxy
