#include "update/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "tutil/duration.hpp"
#include "tutil/format.hpp"
#include "tutil/log.hpp"
#include "tutil/net/curl_setup.hpp"
#include "tutil/net/url.hpp"
#include "tutil/timefmt.hpp"
#include "update/update.hpp"

namespace update::transfer {

namespace {

// Every tenth of the announced size and every 30 s, one line; the end of the download is the
// install's own line ("Update, got, Size: %d").
void logProgress(Watch& w, int64_t total, int64_t now) {
  if (!w.logProgress || now <= 0 || (total > 0 && now >= total)) return;
  const int64_t tenths = total >= 100 ? now / (total / 10) : total > 0 ? now * 10 / total : 0;
  if (tenths <= w.loggedTenths && tutil::Since(w.loggedAt) < std::chrono::seconds(30)) return;
  w.loggedTenths = std::max(w.loggedTenths, tenths);
  w.loggedAt = tutil::MonoNow();
  tutil::Log(ProgressLine(now, total, tutil::Since(w.started)));
}

// The line first: once the figures show a size, its line (if any) is out.
void noteProgress(Watch& w, int64_t total, int64_t now) {
  logProgress(w, total, now);
  if (w.progress != nullptr) {
    w.progress->total.store(total > 0 ? total : -1);
    w.progress->bytes.store(now);
  }
}

int watchProgress(void* ud, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watch*>(ud);
  if (w->stop != nullptr && w->stop->Fired()) {
    w->aborted = tutil::Error("stopped on request", UpdateErrc::stopped);
    return 1;
  }
  noteProgress(*w, static_cast<int64_t>(dltotal), static_cast<int64_t>(dlnow));
  if (!w->bounded) return 0;
  int64_t size = std::max<int64_t>(dltotal, dlnow);
  // An announced size can be anything: the allowance saturates at a century.
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  tutil::Duration allowed = kDownloadGrace + std::chrono::seconds(std::min(size / kDownloadMinRate, kMaxSeconds));
  tutil::Duration took = tutil::Since(w->started);
  if (took > allowed) {
    w->aborted = tutil::Error(
        tutil::Sprintf("too slow: %d of %d bytes after %s, %s allowed", static_cast<int64_t>(dlnow),
                       static_cast<int64_t>(dltotal), tutil::FormatDuration(took), tutil::FormatDuration(allowed)),
        UpdateErrc::too_slow);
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

std::string ProgressLine(int64_t bytes, int64_t total, tutil::Duration elapsed) {
  std::string line = "Update, downloading, " + tutil::FmtByteBinary(bytes);
  if (total > 0) line += tutil::Sprintf(" of %s (%d%%)", tutil::FmtByteBinary(total), bytes * 100 / total);
  const double secs = tutil::Seconds(elapsed);
  if (secs < 1 || bytes <= 0) return line;
  const double rate = static_cast<double>(bytes) / secs;
  line += ", " + tutil::FmtByteBinary(static_cast<int64_t>(rate)) + "/s";
  if (total > bytes) {
    const auto left = std::chrono::seconds(static_cast<int64_t>(static_cast<double>(total - bytes) / rate + 0.5));
    line += ", about " + tutil::FormatDuration(left) + " left";
  }
  return line;
}

void watch(CurlHandle& c, Watch& w) {
  w.started = tutil::MonoNow();
  w.loggedAt = w.started;
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &w);
}

tutil::Error transferError(const std::string& url, const tutil::Error& why) {
  return tutil::Error("Get \"" + tutil::net::RedactURL(url) + "\": " + why.What(), why.code);
}

tutil::Error transportError(const CurlHandle& c, CURLcode rc, const std::string& url) {
  std::string detail = c.errbuf[0] != '\0' ? std::string(c.errbuf) : std::string(curl_easy_strerror(rc));
  return transferError(url, tutil::Error(detail));
}

}  // namespace update::transfer
