#include "update/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "tutil/format.hpp"
#include "tutil/net/curl_setup.hpp"
#include "tutil/net/url.hpp"
#include "tutil/timefmt.hpp"
#include "update/update.hpp"

namespace zsw::transfer {

namespace {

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
  tutil::net::InitCurlOnce();
  h = curl_easy_init();
}

CurlHandle::~CurlHandle() {
  if (h != nullptr) curl_easy_cleanup(h);
}

// The network layer's defaults: certificate verification against the trust store, TLS 1.2 at
// least, 30 s to connect and shake hands, redirects to HTTPS followed, the proxy of the
// environment, and a transfer that moves no byte for two minutes abandoned.
void configure(CurlHandle& c, const std::string& url) {
  tutil::net::SetUpCurl(c.h, url, tutil::net::CurlOptions{});
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, c.errbuf);
}

void watch(CurlHandle& c, Watch& w) {
  w.started = tutil::MonoNow();
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &w);
}

tutil::Error transferError(const std::string& url, const std::string& detail) {
  return tutil::Error("Get \"" + tutil::net::RedactURL(url) + "\": " + detail);
}

tutil::Error transportError(const CurlHandle& c, CURLcode rc, const std::string& url) {
  std::string detail = c.errbuf[0] != '\0' ? std::string(c.errbuf) : std::string(curl_easy_strerror(rc));
  return transferError(url, detail);
}

}  // namespace zsw::transfer
