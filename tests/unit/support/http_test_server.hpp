// A scripted HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests.
//
//   testsupport::HttpTestServer srv;                          // listening at once
//   srv.Enqueue({.status = 503, .headers = {{"Retry-After", "5"}}});   // answered first, in order
//   srv.SetHandler([](const testsupport::TestRequest& r) {   // then every other request
//     return testsupport::TestResponse::Json(200, R"({"WasAccepted":true})");
//   });
//   client.BaseURI = srv.BaseURL();                           // "http://127.0.0.1:<port>"
//   ...
//   auto reqs = srv.Requests();                               // everything received, in order
//
// Each request is recorded (method, target, path, raw and decoded query, headers, body) before
// it is answered. A response can be delayed (real time, ended early when the server stops), can
// drop the connection without answering, and can carry any status, headers and body;
// Content-Length is added unless the response sets it. Connections are kept alive as HTTP/1.1
// allows (Options::closeEachAnswer makes every answer close its connection, as many small
// devices do). A response can also hang: no answer at all until the server stops. Without a
// handler or queued response the server answers 404.
//
// TLS: construct with HttpTestServer::Options{.tls = true}; the server then generates a
// self-signed certificate for 127.0.0.1/localhost in memory, BaseURL() starts with "https://"
// and CertificatePEM() / WriteCertificate(path) give the certificate to trust (SSL_CERT_FILE).
// Options::certificateHost names another host in the certificate (a certificate that does not
// match the address the client connects to).
//
// Digest authentication as a server checks it: DigestParams() splits an Authorization header,
// Md5Hex() computes the hashes the expected response value is made of.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string method;
  std::string target;    // as sent: path plus "?" and the raw query
  std::string path;      // target before "?"
  std::string rawQuery;  // target after "?" (empty when none)
  HeaderList query;      // decoded key/value pairs in the order sent
  HeaderList headers;    // in the order sent
  std::string body;

  // First header / query value with this name (header names case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
  std::optional<std::string> Query(std::string_view key) const;
  // Query keys in the order sent.
  std::vector<std::string> QueryKeys() const;
};

struct TestResponse {
  int status = 200;
  HeaderList headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection without answering
  bool truncate = false;               // send the head and half the body, then close
  bool hang = false;                   // never answer; the connection stays open until Stop()

  static TestResponse Json(int status, std::string body);
  static TestResponse Status(int status);
  static TestResponse Drop();
  // A 200 answer cut off mid-body: the client sees a transport failure after data arrived (a
  // plain Drop on a reused connection may be resent by the client library on its own).
  static TestResponse Truncated();
  static TestResponse Hang();
};

class HttpTestServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;
  struct Options {
    bool tls = false;
    // TLS only: the name in the certificate; empty means 127.0.0.1 and localhost.
    std::string certificateHost{};
    // Answer with "Connection: close" and close the connection after every answer.
    bool closeEachAnswer = false;
  };

  HttpTestServer() : HttpTestServer(Options{}) {}
  explicit HttpTestServer(Options opts);
  explicit HttpTestServer(Handler handler);
  HttpTestServer(Handler handler, Options opts);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  void SetHandler(Handler handler);
  // Responses answered before the handler, one per request, in order.
  void Enqueue(TestResponse r);
  void Enqueue(std::vector<TestResponse> rs);

  int Port() const { return port_; }
  std::string BaseURL() const;  // "http://127.0.0.1:<port>" (https with TLS)
  std::string URL(std::string_view path) const { return BaseURL() + std::string(path); }

  std::vector<TestRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Number of TCP connections accepted so far (shows connection reuse).
  int ConnectionCount() const { return connections_.load(); }

  // TLS only: the server's certificate in PEM form, or written to a file.
  std::string CertificatePEM() const;
  bool WriteCertificate(const std::string& path) const;

  void Stop();

 private:
  struct Tls;
  void AcceptLoop();
  void Serve(int fd);
  TestResponse Answer(const TestRequest& req);

  Options opts_;
  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  Handler handler_;
  std::deque<TestResponse> queue_;
  std::vector<TestRequest> requests_;
  std::vector<int> connFds_;
  std::vector<std::thread> connThreads_;
};

// Lower-case hex MD5 of s.
std::string Md5Hex(std::string_view s);
// The parameters of a "Digest ..." Authorization header, quotes removed; empty for any other
// scheme.
HeaderList DigestParams(std::string_view header);

// Makes the process trust a TLS test server (SSL_CERT_FILE names a file holding its certificate)
// for its lifetime; the previous value comes back afterwards.
class ScopedTrust {
 public:
  explicit ScopedTrust(const HttpTestServer& server);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  std::string file_;
  std::optional<std::string> saved_;
};

}  // namespace testsupport
