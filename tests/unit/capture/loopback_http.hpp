// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for the network-camera tests:
// plain or TLS with a self-signed certificate made at start, one connection at a time, every
// answer closes its connection. The handler sees each request and decides the answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace capturetest {

struct HttpRequest {
  std::string method;
  std::string target;  // as written on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const;  // case-insensitive, "" when absent
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang = false;  // never answer (until the server stops)
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit LoopbackHttpServer(Handler handler, bool tls = false);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (https with TLS).
  std::string Url(const std::string& path) const;
  std::vector<HttpRequest> Requests() const;

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  bool tls_;
  void* ctx_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// Digest access authentication (MD5, qop "auth") as a server checks it: the expected response
// value for the fields of an Authorization header.
std::string Md5Hex(const std::string& s);
// The parameters of a "Digest ..." Authorization header (unquoted values).
std::vector<std::pair<std::string, std::string>> ParseDigestHeader(const std::string& header);

}  // namespace capturetest
