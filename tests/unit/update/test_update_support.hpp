// Helpers of the self-update tests: a plain HTTP server on 127.0.0.1 (port chosen by the system)
// that answers fixed routes, and a builder of signed update archives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace updatetest {

struct Route {
  int status = 200;
  std::string body;
};

// A listening TCP socket on 127.0.0.1 with a port the system picks (stored in port).
inline int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, which makes bind pick a free one. Listening
  // starts before the function returns, so a client that connects ahead of the accept thread waits
  // in the backlog instead of being refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("bind");
  // Reads the bound address back into the same struct; the port arrives in network byte order,
  // hence ntohs.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The request line and headers of one HTTP request (up to the blank line), or what came before the
// connection ended.
inline std::string ReadRequestHead(int c) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  return req;
}

class HttpServer {
 public:
  HttpServer() {
    fd_ = ListenOnLoopback(port_);
    // Started in the constructor body, when the mutex and containers declared after thread_
    // already exist and fd_ is listening.
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpServer() {
    // The flag must be set before the shutdown: that call wakes a blocked accept4 with an error,
    // and the loop leaves on an error only when it sees stop_.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Path without the query.
  void Set(const std::string& path, Route r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    // A copy made under the lock, so the caller can look through it while the thread goes on
    // appending.
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      const std::string req = ReadRequestHead(c);
      std::string target;
      if (size_t sp = req.find(' '); sp != std::string::npos) target = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string path = target.substr(0, target.find('?'));
      Route r{404, "not found"};
      {
        std::lock_guard lk(mu_);
        requests_.push_back(target);
        if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " + std::to_string(r.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + r.body;
      size_t off = 0;
      while (off < resp.size()) {
        ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
};

// A server on 127.0.0.1 that answers the firmware check at once with a fixed body and every other
// request with a 200 whose announced body (Content-Length: size) trickles out one byte every
// 20 ms until the server stops.
class TrickleServer {
 public:
  TrickleServer(std::string firmwareJson, uint64_t size) : firmware_(std::move(firmwareJson)), size_(size) {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~TrickleServer() {
    // The trickle loop tests this flag before each byte, so a running download delays the join by
    // about one 20 ms pause, not by the whole announced size.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t Trickled() const { return trickled_.load(); }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const std::string req = ReadRequestHead(c);
      bool check = req.rfind("GET /api/v2/device/firmware?", 0) == 0;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(check ? firmware_.size() : size_) +
                         "\r\nConnection: close\r\n\r\n";
      if (check) head += firmware_;
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      for (uint64_t i = 0; ok && !check && i < size_ && !stop_; ++i) {
        ok = ::send(c, "z", 1, MSG_NOSIGNAL) == 1;
        if (ok) ++trickled_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(c);
    }
  }

  std::string firmware_;
  uint64_t size_;  // announced; may exceed a 32-bit size_t
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> trickled_{0};
  std::thread thread_;
};

// Serves one download of an announced size, sending only the bytes the test has released so far
// (Release), so that a test decides how far the download has come at each moment.
class ReleasingServer {
 public:
  explicit ReleasingServer(uint64_t size) : size_(size) {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReleasingServer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Lets the server send up to `total` bytes of the body in all; true once they are sent.
  bool Release(uint64_t total) {
    std::unique_lock lk(mu_);
    released_ = std::min(total, size_);
    cv_.notify_all();
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return sent_ >= released_ || stop_; }) && sent_ >= released_;
  }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    (void)ReadRequestHead(c);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
    bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    const std::string chunk(16384, 'z');
    std::unique_lock lk(mu_);
    while (ok && sent_ < size_) {
      cv_.wait(lk, [&] { return released_ > sent_ || stop_; });
      if (stop_) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(released_ - sent_, chunk.size()));
      lk.unlock();
      ok = ::send(c, chunk.data(), n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
      lk.lock();
      if (ok) sent_ += n;
      cv_.notify_all();
    }
    lk.unlock();
    ::close(c);
  }

  uint64_t size_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t released_ = 0, sent_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// A fresh Ed25519 key pair; PublicHex() is the form the build setting takes.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    // key_ is null here, so keygen allocates the key; this object owns it until the destructor
    // frees it.
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  std::string PublicHex() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; i++) {
      // High half first: byte 0x4f becomes "4f", and the 32 raw bytes become 64 digits.
      s += d[raw[i] >> 4];
      s += d[raw[i] & 15];
    }
    return s;
  }
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing; it also needs the one-shot
    // EVP_DigestSign below rather than update calls. The result is the raw 64-byte signature, not
    // hex.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

inline std::string Sha256Hex(const std::string& data) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* x = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    s += x[c >> 4];
    s += x[c & 15];
  }
  return s;
}

// A name ending in '/' makes a folder entry, for which data and mode are ignored.
struct Entry {
  std::string name;
  std::string data;
  unsigned mode = 0755;  // full mode bits as stored in the archive (may hold set-id bits)
};

// How the archive deviates from a correctly signed one.
struct ArchiveFaults {
  bool noManifest = false;
  bool noSignature = false;
  bool tamperFirst = false;     // first file changed after signing
  bool badSignature = false;    // signature of other bytes
  std::string unlistedExtra = {};  // a file added that the manifest does not list
  std::string listedMissing = {};  // a manifest line for a file that is not in the archive
};

// One line per file: 64 hex digits, two spaces, the name, a newline, in the order of the entries.
// Folders and empty names are left out.
inline std::string ManifestOf(const std::vector<Entry>& entries) {
  std::string m;
  for (const auto& e : entries)
    if (!e.name.empty() && e.name.back() != '/') m += Sha256Hex(e.data) + "  " + e.name + "\n";
  return m;
}

// Writes the zip; key may be null for an unsigned archive.
inline void WriteArchive(const std::string& path, std::vector<Entry> entries, const SigningKey* key,
                         const ArchiveFaults& f = {}) {
  // The order of these steps makes each fault what it is. The manifest is built from the untouched
  // entries and signed with any listedMissing line in it, so that line is validly signed.
  // Tampering and the extra file come afterwards, so neither shows in the manifest.
  std::string manifest = ManifestOf(entries);
  if (!f.listedMissing.empty()) manifest += Sha256Hex("x") + "  " + f.listedMissing + "\n";
  // The bad signature is a well-formed one by the same key, but over the manifest plus "x", so it
  // does not match the stored manifest.
  std::string sig = key != nullptr ? key->Sign(f.badSignature ? manifest + "x" : manifest) : std::string();
  // Flips bits of the first byte and keeps the size: 'a' (0x61) becomes '4' (0x34). The first
  // entry must have data. The caller's entries stay unchanged because the vector was passed by
  // value.
  if (f.tamperFirst && !entries.empty()) entries[0].data[0] = static_cast<char>(entries[0].data[0] ^ 0x55);
  if (!f.unlistedExtra.empty()) entries.push_back({f.unlistedExtra, "extra", 0644});
  if (!f.noManifest) entries.push_back({"zs.manifest", manifest, 0644});
  if (!f.noSignature && key != nullptr) entries.push_back({"zs.manifest.sig", sig, 0644});

  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open");
  // The list must be complete and stay unchanged from here on: the zip sources point into the
  // strings of the entries, and libzip reads them only in zip_close.
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
      if (idx >= 0) zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, (S_IFDIR | 0755u) << 16);
    } else {
      zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      // The Unix mode sits in the upper 16 bits of the attributes: a regular file with 0755 is
      // 0100755, stored as 0x81ED0000.
      if (idx >= 0) zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, (S_IFREG | e.mode) << 16);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
  }
  // The archive is written to disk here, so errors in writing it show up only at this call.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

// A file that cannot be opened gives an empty string, the same as an empty file; use Exists to
// tell them apart.
inline std::string ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink counts as existing even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace updatetest
