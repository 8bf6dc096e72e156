#include "update/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "tutil/format.hpp"
#include "tutil/timefmt.hpp"
#include "update/update.hpp"

namespace zsw::transfer {

namespace {

void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int watchProgress(void* ud, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watch*>(ud);
  if (w->stop != nullptr && w->stop->Fired()) {
    w->abortReason = "stopped on request";
    return 1;
  }
  if (!w->bounded) return 0;
  int64_t size = std::max<int64_t>(dltotal, dlnow);
  // An announced size can be anything: the allowance saturates at a century.
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  tutil::Duration allowed = kDownloadGrace + std::chrono::seconds(std::min(size / kDownloadMinRate, kMaxSeconds));
  tutil::Duration took = tutil::Since(w->started);
  if (took > allowed) {
    w->abortReason = tutil::Sprintf("too slow: %d of %d bytes after %s, %s allowed", static_cast<int64_t>(dlnow),
                                    static_cast<int64_t>(dltotal), tutil::FormatDuration(took), tutil::FormatDuration(allowed));
    return 1;
  }
  return 0;
}

}  // namespace

CurlHandle::CurlHandle() {
  curlInitOnce();
  h = curl_easy_init();
}

CurlHandle::~CurlHandle() {
  if (h != nullptr) curl_easy_cleanup(h);
}

// The default transport: certificate verification against the system trust store (or the one
// SSL_CERT_FILE / SSL_CERT_DIR name), TLS 1.2 at least, 30 s to connect and shake hands, redirects
// followed. A transfer that moves no byte for two minutes is abandoned, so that a stalled
// connection cannot hold the caller for ever.
void configure(CurlHandle& c, const std::string& url) {
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, c.errbuf);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects only to HTTPS: the archive (and the offer) must not come over a plain address.
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTPS);
#endif
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c.h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, 120L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') curl_easy_setopt(c.h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') curl_easy_setopt(c.h, CURLOPT_CAPATH, d);
}

void watch(CurlHandle& c, Watch& w) {
  w.started = tutil::Now();
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &w);
}

tutil::Error transportError(const CurlHandle& c, CURLcode rc, const std::string& url) {
  std::string detail = c.errbuf[0] != '\0' ? std::string(c.errbuf) : std::string(curl_easy_strerror(rc));
  return tutil::Error("Get \"" + url + "\": " + detail);
}

}  // namespace zsw::transfer
