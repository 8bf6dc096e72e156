// The process-wide REST transport on libcurl.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "zindor-apis-v2/client/client.hpp"

namespace zindorapisv2 {

namespace {

// Shared connection, cookie, DNS and TLS session caches for every easy handle of the process.
class CurlShare {
 public:
  CurlShare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare*>(user)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<CurlShare*>(user)->mu_[Index(data)].unlock(); }
  static size_t Index(curl_lock_data d) {
    auto i = static_cast<size_t>(d);
    return i < kLocks ? i : 0;
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mu_;
};

struct Transfer {
  HttpAnswer answer;
  bool tooLarge = false;
  const tutil::StopSignal* stop = nullptr;
};

// A request body read in pieces straight from the request (its text and the borrowed frame), so
// that the frame is not copied into one contiguous body first.
struct BodyReader {
  const HttpRequest* req = nullptr;
  size_t at = 0;
};

size_t OnReadBody(char* out, size_t size, size_t n, void* user) {
  auto* r = static_cast<BodyReader*>(user);
  size_t k = r->req->ReadBody(r->at, out, size * n);
  r->at += k;
  return k;
}

// Rewinds the body when the library sends it again (a redirect that keeps the body, or a reused
// connection that turned out closed).
int OnSeekBody(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<BodyReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<curl_off_t>(r->req->BodySize()) < offset)
    return CURL_SEEKFUNC_CANTSEEK;
  r->at = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->answer.Body.size() + len > kMaxAnswerBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->answer.Body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): start over.
    t->answer.Response.Headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->answer.Response.Headers.emplace_back(std::string(name), std::string(value));
  return len;
}

// Refuses TLS renegotiation on every connection.
CURLcode OnSslContext(CURL*, void* sslctx, void*) {
  SSL_CTX_set_options(static_cast<SSL_CTX*>(sslctx), SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

// Hosts that never go through a proxy from the environment: the environment's own list plus
// the loopback names (a request to this machine is never proxied).
const std::string& NoProxyList() {
  static const std::string list = [] {
    std::string out;
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != 0) {
        out = v;
        break;
      }
    }
    if (out == "*") return out;
    if (!out.empty()) out += ",";
    return out + "localhost,127.0.0.1,::1";
  }();
  return list;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop != nullptr && t->stop->Fired() ? 1 : 0;
}

class CurlSender final : public HttpSender {
 public:
  std::expected<HttpAnswer, SendFailure> Send(const HttpRequest& req, tutil::Duration timeout,
                                              const tutil::StopSignal* stop) override {
    if (stop != nullptr && stop->Fired())
      return std::unexpected(SendFailure{SendFailure::Kind::Canceled, tutil::Error(std::string(kCanceledText))});
    if (timeout <= tutil::Duration::zero())
      return std::unexpected(
          SendFailure{SendFailure::Kind::Deadline, tutil::Error(std::string(kDeadlineExceededText))});

    CURL* h = curl_easy_init();
    if (h == nullptr) return std::unexpected(SendFailure{SendFailure::Kind::Transport, tutil::Error("curl init failed")});
    Transfer t;
    t.stop = stop;
    BodyReader reader{&req, 0};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.Headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine (shared)
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(h, CURLOPT_NOPROXY, NoProxyList().c_str());
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != 0) curl_easy_setopt(h, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != 0) curl_easy_setopt(h, CURLOPT_CAPATH, d);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);  // TCP connect and TLS handshake
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (timeout != kNoDeadline) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
      if (ms < 1) ms = 1;
      if (ms > 0x7fffffffLL) ms = 0x7fffffffLL;
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (req.Method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.BodySize()));
      if (req.Frame.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
      } else {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnReadBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &reader);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &OnSeekBody);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &reader);
      }
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t totalUs = 0;
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &totalUs);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);

    if (t.tooLarge && status > 0) {
      t.answer.Response.StatusCode = static_cast<int>(status);
      t.answer.Body.clear();
      t.answer.BodyError = tutil::Error("answer body larger than 16 MiB");
      return std::move(t.answer);
    }
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK)
        return std::unexpected(SendFailure{SendFailure::Kind::Canceled, tutil::Error(std::string(kCanceledText))});
      std::string text = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // A time-out counts as the caller's deadline when the exchange used up the time it had left
      // (otherwise it is the transport's own connect/handshake time-out).
      bool usedDeadline = timeout != kNoDeadline &&
                          std::chrono::microseconds(totalUs) + std::chrono::milliseconds(50) >= timeout;
      if (rc == CURLE_OPERATION_TIMEDOUT && usedDeadline)
        return std::unexpected(SendFailure{SendFailure::Kind::Deadline,
                                           tutil::Error(std::string(kDeadlineExceededText), tutil::Error(text))});
      return std::unexpected(SendFailure{SendFailure::Kind::Transport,
                                         tutil::Error(req.Method + " " + RedactURL(req.URL), tutil::Error(text))});
    }
    t.answer.Response.StatusCode = static_cast<int>(status);
    return std::move(t.answer);
  }

 private:
  // The URL without the password of its user information.
  static std::string RedactURL(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t hostStart = scheme + 3;
    size_t end = url.find_first_of("/?#", hostStart);
    size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < hostStart) return url;
    size_t colon = url.find(':', hostStart);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
  }

  CurlShare share_;
};

}  // namespace

std::shared_ptr<HttpSender> DefaultRESTSender() {
  // Never destroyed: requests may still run on other threads while the process exits, and the
  // pointer stays reachable for leak checkers.
  static HttpSender* const instance = new CurlSender();
  static const std::shared_ptr<HttpSender> sender(instance, [](HttpSender*) {});
  return sender;
}

}  // namespace zindorapisv2
