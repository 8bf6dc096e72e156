/*
 * Runs a small HTTP/1.1 server on a loopback socket with one accepting thread and one thread per
 * connection. AcceptLoop() hands each descriptor to Serve(), which parses requests, passes them to
 * Answer() for recording and a scripted response, and writes the result. The mutex mu_ guards the
 * handler, the queue, the recorded requests and the connection lists, while stopping_ is atomic.
 * Stop() must join the accepting thread before it walks the connections.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testsupport {

namespace {

// Compares names such as header fields without regard to case; the casts to unsigned char keep
// std::tolower defined for bytes above 127.
bool EqFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query key or value: "a%20b+c" becomes "a b c". A percent sign without two hex digits
// after it is kept, so "5%" and "%zz" come out unchanged.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace

// ------------------------------------------------------------------------------------- TLS

struct HttpTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  std::string certPem;

  ~Tls() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  // Builds a self-signed P-256 certificate for host in memory and a context that presents it. On
  // false the constructor drops tls_, after which the server speaks plain HTTP and BaseURL() says
  // so.
  bool Init(const std::string& host) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return false;
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    const std::string cn = host.empty() ? "127.0.0.1" : host;
    // Clients match what they connect to against these entries, so the default lists both the
    // address and localhost.
    const std::string san = host.empty() ? "IP:127.0.0.1,DNS:localhost" : "DNS:" + host;
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // The CA flag and keyCertSign let the certificate act as its own trust anchor when a client
    // loads it as a CA file.
    const char* exts[][2] = {{"basicConstraints", "critical,CA:TRUE"},
                             {"subjectAltName", san.c_str()},
                             {"keyUsage", "critical,digitalSignature,keyCertSign"}};
    for (auto& e : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &v3, e[0], e[1]);
      if (ext != nullptr) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
      }
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    certPem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, so the local ones are
    // released below whatever the outcome.
    bool ok = ctx != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
  }
};

// One connection, plain or TLS.
struct Conn {
  // Borrowed: Serve() closes it, while the destructor frees only the TLS object.
  int fd;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
  }
  long Read(char* buf, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  // Repeats until everything is out, since one send may take only part of the data. MSG_NOSIGNAL
  // turns a write to a closed plain connection into an error; SSL_write has no such flag and
  // relies on SIGPIPE being ignored.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      long w = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

// --------------------------------------------------------------------------------- records

std::optional<std::string> TestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqFold(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> TestRequest::Query(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<std::string> TestRequest::QueryKeys() const {
  std::vector<std::string> out;
  for (const auto& kv : query) out.push_back(kv.first);
  return out;
}

TestResponse TestResponse::Json(int status, std::string body) {
  TestResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

TestResponse TestResponse::Status(int status) {
  TestResponse r;
  r.status = status;
  return r;
}

// Serve() announces all 64 bytes in Content-Length but sends only 32, so the client is still
// waiting for data when the connection closes.
TestResponse TestResponse::Truncated() {
  TestResponse r = Json(200, std::string(64, ' '));
  r.truncate = true;
  return r;
}

TestResponse TestResponse::Hang() {
  TestResponse r;
  r.hang = true;
  return r;
}

TestResponse TestResponse::Drop() {
  TestResponse r;
  r.drop = true;
  return r;
}

// ---------------------------------------------------------------------------------- server

HttpTestServer::HttpTestServer(Handler handler) : HttpTestServer(Options{}) { SetHandler(std::move(handler)); }

HttpTestServer::HttpTestServer(Handler handler, Options opts) : HttpTestServer(std::move(opts)) {
  SetHandler(std::move(handler));
}

HttpTestServer::HttpTestServer(Options opts) : opts_(std::move(opts)) {
  if (opts_.tls) {
    // TLS writes to a peer that already closed would raise SIGPIPE and end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    tls_ = std::make_unique<Tls>();
    if (!tls_->Init(opts_.certificateHost)) tls_.reset();
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, read back with getsockname() below, so servers
  // running side by side do not collide.
  addr.sin_port = 0;
  // A failed bind or listen leaves port_ at 0, listenFd_ at -1 and no thread running; Stop() copes
  // with that state.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() { Stop(); }

// Wakes waiting answers, stops accepting, shuts down open connections, joins their threads and
// only then closes the listening descriptor. A handler must not call this, since it would join the
// thread the handler runs on.
void HttpTestServer::Stop() {
  if (stopping_.exchange(true)) {
    if (acceptThread_.joinable()) acceptThread_.join();
    return;
  }
  {
    // Taking the lock orders this wake-up after any waiter's check of stopping_.
    std::lock_guard lk(mu_);
  }
  stopCv_.notify_all();
  // Shutting the socket down makes a blocked accept4() return; closing waits until the thread is
  // gone, so the number cannot be reused under it.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // No connection can be added any more. The shutdown makes blocked reads return, and the
    // threads are joined outside the lock because each needs it to remove its descriptor.
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connThreads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void HttpTestServer::SetHandler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void HttpTestServer::Enqueue(TestResponse r) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(r));
}

void HttpTestServer::Enqueue(std::vector<TestResponse> rs) {
  std::lock_guard lk(mu_);
  for (auto& r : rs) queue_.push_back(std::move(r));
}

std::string HttpTestServer::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<TestRequest> HttpTestServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t HttpTestServer::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

void HttpTestServer::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

std::string HttpTestServer::CertificatePEM() const { return tls_ ? tls_->certPem : std::string(); }

bool HttpTestServer::WriteCertificate(const std::string& path) const {
  if (!tls_) return false;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << tls_->certPem;
  return static_cast<bool>(f);
}

void HttpTestServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // A signal, or a client that gave up before being accepted, is no reason to stop; other
      // errors end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_++;
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Picks the oldest queued response, else the handler's, else 404. The handler is copied and called
// without the lock, so it may use Requests() or Enqueue() itself; with several connections it can
// run in several threads at once.
TestResponse HttpTestServer::Answer(const TestRequest& req) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    if (!queue_.empty()) {
      TestResponse r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    h = handler_;
  }
  if (h) return h(req);
  return TestResponse::Status(404);
}

// Handles one connection from the TLS handshake to the close. Bytes read beyond a request stay in
// buf and start the next one. A request line with fewer than two spaces closes the connection
// unanswered and unrecorded.
void HttpTestServer::Serve(int fd) {
  Conn conn{fd};
  // The descriptor leaves connFds_ before it is closed, or Stop() could shut down a newer
  // connection that was given the same number. SSL_shutdown() needs the descriptor still open to
  // send its closing notice.
  auto finish = [&] {
    {
      std::lock_guard lk(mu_);
      connFds_.erase(std::remove(connFds_.begin(), connFds_.end(), fd), connFds_.end());
    }
    if (conn.ssl != nullptr) {
      SSL_shutdown(conn.ssl);
    }
    ::close(fd);
  };
  if (tls_) {
    conn.ssl = SSL_new(tls_->ctx);
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {
      finish();
      return;
    }
  }
  std::string buf;
  char chunk[65536];
  auto fill = [&]() {
    long n = conn.Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (!stopping_) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return finish();
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    TestRequest req;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // "GET /a?x=1&y HTTP/1.1" splits at its first and last space into method GET and target
    // /a?x=1&y; the path is then /a and the query pairs are x with "1" and y with an empty value.
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return finish();
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    std::string_view raw = req.rawQuery;
    while (!raw.empty()) {
      size_t amp = raw.find('&');
      std::string_view part = raw.substr(0, amp);
      raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
      size_t eq = part.find('=');
      req.query.emplace_back(Unescape(part.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : Unescape(part.substr(eq + 1)));
    }
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      req.headers.emplace_back(line.substr(0, colon), v);
    }
    if (auto te = req.Header("Transfer-Encoding"); te && EqFold(*te, "chunked")) {
      for (;;) {
        size_t le;
        while ((le = buf.find("\r\n")) == std::string::npos)
          if (!fill()) return finish();
        // The size line is hexadecimal, so "1a" means 26 bytes. Waiting for size + 2 bytes takes
        // in the CRLF behind the data, and for the closing chunk of size 0 the blank line that
        // ends the body.
        size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
        buf.erase(0, le + 2);
        while (buf.size() < size + 2)
          if (!fill()) return finish();
        req.body += buf.substr(0, size);
        buf.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = req.Header("Content-Length")) {
      size_t n = std::stoul(*cl);
      while (buf.size() < n)
        if (!fill()) return finish();
      req.body = buf.substr(0, n);
      buf.erase(0, n);
    }
    bool closeAfter = opts_.closeEachAnswer;
    if (auto c = req.Header("Connection"); c && EqFold(*c, "close")) closeAfter = true;

    TestResponse resp = Answer(req);
    // The wait releases mu_, so other connections go on being answered. Stop() wakes it, and the
    // check below then closes without answering, also when a delay was cut short.
    if (resp.hang) {
      std::unique_lock lk(mu_);
      stopCv_.wait(lk, [this] { return stopping_.load(); });
    } else if (resp.delay.count() > 0) {
      std::unique_lock lk(mu_);
      stopCv_.wait_for(lk, resp.delay, [this] { return stopping_.load(); });
    }
    if (resp.drop || stopping_) return finish();
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
    bool hasLen = false;
    for (const auto& [k, v] : resp.headers) {
      if (EqFold(k, "Content-Length")) hasLen = true;
      out += k + ": " + v + "\r\n";
    }
    // These statuses carry no body in HTTP, so body and computed length are left out; a HEAD
    // answer keeps the length but not the body.
    bool noBody = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
    if (!hasLen && !noBody) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (closeAfter) out += "Connection: close\r\n";
    out += "\r\n";
    if (resp.truncate) {
      out += resp.body.substr(0, resp.body.size() / 2);
      conn.WriteAll(out);
      return finish();
    }
    if (!noBody && req.method != "HEAD") out += resp.body;
    if (!conn.WriteAll(out) || closeAfter) return finish();
  }
  finish();
}

// ------------------------------------------------------------------------- digest helpers

std::string Md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0f];
  }
  return out;
}

// Collects the pairs in order: from realm="a, b", nc=00000001 come realm with "a, b" and nc with
// "00000001", as a comma ends only unquoted values. The scheme must match exactly, capital letter
// and space included.
HeaderList DigestParams(std::string_view s) {
  HeaderList out;
  constexpr std::string_view kScheme = "Digest ";
  if (s.substr(0, kScheme.size()) != kScheme) return out;
  size_t i = kScheme.size();
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) i++;
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(s.substr(i, eq - i));
    i = eq + 1;
    std::string val;
    if (i < s.size() && s[i] == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) end = s.size();  // unterminated: the rest is the value
      val.assign(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      val.assign(s.substr(i, end - i));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

ScopedTrust::ScopedTrust(const HttpTestServer& server) {
  static std::atomic<int> seq{0};
  // Process id and counter give each guard a file of its own, also when several test programs run
  // at once.
  file_ = "/tmp/zs-test-trust-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + ".pem";
  server.WriteCertificate(file_);
  // Copied before setenv() replaces it; when the variable was unset, saved_ stays empty and the
  // destructor unsets it again. Guards that overlap must end in reverse order.
  if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
  ::setenv("SSL_CERT_FILE", file_.c_str(), 1);
}

ScopedTrust::~ScopedTrust() {
  if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  ::unlink(file_.c_str());
}

}  // namespace testsupport
