// The process-wide REST transport on libcurl.
#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "tutil/net/curl_setup.hpp"
#include "tutil/net/url.hpp"
#include "tutil/strings.hpp"
#include "zindor-apis-v2/client/client.hpp"

namespace zindorapisv2 {

namespace {

// Shared connection, cookie, DNS and TLS session caches for every easy handle of the process.
class CurlShare {
 public:
  CurlShare() {
    tutil::net::InitCurlOnce();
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

// Easy handles kept between requests. A handle keeps its 16 KiB receive buffer and its own multi
// handle with the wake-up socket pair, so a request neither sets them up nor frees them (libcurl
// itself still frees its 64 KiB upload buffer at the end of every transfer). Made and freed per
// request, those blocks land between the connection cache's long-lived ones. Each handle is
// reset before it waits, so no option or pointer of one request reaches the next.
class HandlePool {
 public:
  // Handles that wait beyond this are freed: as many as requests ever ran at once, bounded.
  static constexpr size_t kMaxIdle = 4;

  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    // A reset drops the handle's list of cookie files without freeing it (libcurl 7.88), so
    // the list goes first; the cookies themselves stay in the share's jar.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_reset(h);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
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
  t->answer.Response.Headers.emplace_back(std::string(name), tutil::Trim(line.substr(colon + 1), " \t"));
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop != nullptr && t->stop->Fired() ? 1 : 0;
}

class CurlSender final : public HttpSender {
 public:
  std::expected<HttpAnswer, tutil::Error> Send(const HttpRequest& req, tutil::Duration timeout,
                                               const tutil::StopSignal* stop) override {
    if (stop != nullptr && stop->Fired())
      return std::unexpected(tutil::Error(std::string(kCanceledText), CallErrc::canceled));
    if (timeout <= tutil::Duration::zero())
      return std::unexpected(tutil::Error(std::string(kDeadlineExceededText), CallErrc::deadline_exceeded));

    CURL* h = handles_.Take();
    if (h == nullptr) return std::unexpected(tutil::Error("curl init failed", CallErrc::transport));
    Transfer t;
    t.stop = stop;
    BodyReader reader{&req, 0};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.Headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    // The network layer's defaults (TLS floor, trust store, proxy, redirects to HTTPS only, 30 s
    // to connect and shake hands, the stall bound); an announced answer body beyond the cap is
    // refused at once, one of unannounced size is cut by OnBody.
    tutil::net::CurlOptions net;
    net.maxBodyBytes = static_cast<int64_t>(kMaxAnswerBytes);
    if (timeout != kNoDeadline) net.totalTimeout = timeout;
    tutil::net::SetUpCurl(h, req.URL, net);
    curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine (shared)
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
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
    handles_.Give(h);
    curl_slist_free_all(headers);

    if ((t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) && status > 0) {
      t.answer.Response.StatusCode = static_cast<int>(status);
      t.answer.Body.clear();
      t.answer.BodyError = tutil::Error("answer body larger than 16 MiB");
      return std::move(t.answer);
    }
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK)
        return std::unexpected(tutil::Error(std::string(kCanceledText), CallErrc::canceled));
      std::string text = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // A time-out counts as the caller's deadline when the exchange used up the time it had left
      // (otherwise it is the transport's own connect/handshake time-out).
      bool usedDeadline = timeout != kNoDeadline &&
                          std::chrono::microseconds(totalUs) + std::chrono::milliseconds(50) >= timeout;
      if (rc == CURLE_OPERATION_TIMEDOUT && usedDeadline)
        return std::unexpected(
            tutil::Error(std::string(kDeadlineExceededText), CallErrc::deadline_exceeded, tutil::Error(text)));
      return std::unexpected(
          tutil::Error(req.Method + " " + tutil::net::RedactURL(req.URL), CallErrc::transport, tutil::Error(text)));
    }
    t.answer.Response.StatusCode = static_cast<int>(status);
    return std::move(t.answer);
  }

 private:
  CurlShare share_;
  HandlePool handles_;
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
