/*
 * Answers HTTP requests on a background thread and offers the digest helpers a test handler needs
 * to check a login. The constructor binds the socket and starts Serve, which waits on both the
 * listening socket and a wake pipe and passes each connection to HandleConnection. That reads the
 * request head, records it, asks the handler and writes the reply. The mutex guards the recorded
 * requests and the wait of a hanging reply. The destructor has to release both places where the
 * thread can block before it joins.
 */
#include "loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace capturetest {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values
// other than EOF.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The subject is also the issuer and the certificate is signed with its own key, valid for 3600 s
// from now. The context keeps its own references, so certificate and key are freed here while the
// caller owns the context.
SSL_CTX* MakeSelfSignedContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("camera.local"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

// The first matching header wins when a name is repeated.
std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return v;
  return "";
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, bool tls) : handler_(std::move(handler)), tls_(tls) {
  if (tls_) ctx_ = MakeSelfSignedContext();
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("loopback server: bind/listen failed");
  }
  // Binding to port 0 lets the system pick one, so the real number has to be read back before Url
  // can be used.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(wakePipe_) != 0) throw std::runtime_error("loopback server: pipe failed");
  // Started last, because Serve uses the socket, the pipe and the TLS context. Clients may connect
  // at once, since the socket is already listening.
  thread_ = std::thread([this] { Serve(); });
}

// The flag is set first, then the condition variable frees a hanging reply and the pipe byte frees
// poll. The descriptors are closed only after the join, as the thread uses them until then.
LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_ = true;
  {
    // The lock keeps the notification from falling between the waiting thread's check of stopping_
    // and its going to sleep, which would leave the join waiting forever.
    std::lock_guard lk(mu_);
    stopCv_.notify_all();
  }
  ssize_t w = ::write(wakePipe_[1], "x", 1);
  (void)w;
  thread_.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy made under the lock, because the server thread may append while the test looks at
// the list.
std::vector<HttpRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void LoopbackHttpServer::Serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) continue;
    // Checked before accept, so a connection still queued at shutdown is not served.
    if (fds[1].revents != 0) break;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    HandleConnection(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::HandleConnection(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // A failed handshake ends the connection before anything is recorded, so neither the handler
    // nor Requests sees it.
    if (SSL_accept(ssl) <= 0) {
      SSL_free(ssl);
      return;
    }
  }
  auto readSome = [&](char* buf, int n) -> int { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n)); };
  auto writeAll = [&](const std::string& s) {
    size_t off = 0;
    // One write may take only part of the text, so the rest is sent from the new offset until the
    // peer fails or closes.
    while (off < s.size()) {
      int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                  : static_cast<int>(::write(fd, s.data() + off, s.size() - off));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };

  std::string raw;
  char buf[4096];
  // Reading stops at the blank line that ends the headers. A request body is not parsed or passed
  // to the handler.
  while (raw.find("\r\n\r\n") == std::string::npos) {
    int n = readSome(buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  HttpRequest req;
  size_t lineEnd = raw.find("\r\n");
  if (lineEnd != std::string::npos) {
    std::string line = raw.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    // Searching from the end keeps blanks inside the target: "GET /a b HTTP/1.1" gives the target
    // "/a b".
    size_t sp2 = line.rfind(' ');
    if (sp1 != std::string::npos && sp2 > sp1) {
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t pos = lineEnd + 2;
    while (true) {
      size_t e = raw.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string h = raw.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(h.substr(0, colon), v);
      }
      pos = e + 2;
    }
    {
      // Recorded before the handler runs, so a request that hangs already shows in Requests. The
      // lock is dropped before the call, which lets a handler call Requests itself.
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    HttpReply reply = handler_(req);
    if (reply.hang) {
      std::unique_lock lk(mu_);
      // The wait releases the mutex, so Requests keeps working, but no other connection is served
      // until the server stops.
      stopCv_.wait(lk, [&] { return stopping_.load(); });
    } else {
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      // These two fields are added to every reply, so a handler that sets them as well would send
      // them twice.
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
      out += reply.body;
      writeAll(out);
    }
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

std::string Md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < len; i++) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

// The scheme must be written exactly "Digest ", otherwise the list is empty. For example, Digest
// username="u", nc=00000001 gives ("username", "u") and ("nc", "00000001"). A quoted value runs to
// the next quote, so it may contain commas, while an unquoted one ends at the comma.
std::vector<std::pair<std::string, std::string>> ParseDigestHeader(const std::string& header) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string s = header;
  if (s.rfind("Digest ", 0) != 0) return out;
  size_t i = 7;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) i++;
    size_t eq = s.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = s.substr(i, eq - i);
    i = eq + 1;
    std::string val;
    if (i < s.size() && s[i] == '"') {
      size_t end = s.find('"', i + 1);
      val = s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = s.find(',', i);
      if (end == std::string::npos) end = s.size();
      val = s.substr(i, end - i);
      i = end;
    }
    out.emplace_back(key, val);
  }
  return out;
}

}  // namespace capturetest
