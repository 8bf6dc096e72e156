// The libcurl transfer of the update check and the archive download (internal to update/): the
// handle, its set-up, the progress watch that ends a stopped or too slow transfer, and the error
// text of a failed transfer.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "tutil/clock.hpp"
#include "tutil/error.hpp"
#include "tutil/time.hpp"
#include "update/update.hpp"

namespace update::transfer {

struct CurlHandle {
  CURL* h = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
};

// The default transport: certificate verification against the system trust store (or the one
// SSL_CERT_FILE / SSL_CERT_DIR name), TLS 1.2 at least, 30 s to connect and shake hands, redirects
// followed (to HTTPS only). A transfer that moves no byte for two minutes is abandoned.
void configure(CurlHandle& c, const std::string& url);

// Progress of a transfer: a stop request ends it at once; a download also ends when it has
// taken longer than its bound (kDownloadGrace plus its size at kDownloadMinRate).
struct Watch {
  const tutil::StopSignal* stop = nullptr;
  bool bounded = false;
  tutil::MonoTime started{};
  std::optional<tutil::Error> aborted;  // why the watch ended the transfer (stopped, too_slow)
  // A download's progress lines and figures (logProgress: the archive download).
  bool logProgress = false;
  DownloadProgress* progress = nullptr;  // may be null
  int64_t loggedTenths = 0;              // tenths of the announced size already logged
  tutil::MonoTime loggedAt{};            // the last progress line (or the start)
};

// The progress line of a download: "Update, downloading, 310.0000KiB of 3.0273MiB (10%),
// 100.0000KiB/s, about 28s left"; without an announced size only the bytes and the rate.
std::string ProgressLine(int64_t bytes, int64_t total, tutil::Duration elapsed);
// Starts the watch on the handle (w must outlive the transfer).
void watch(CurlHandle& c, Watch& w);

// The error of a failed transfer: "Get \"url\": " and what ended it, of its kind, the URL with its
// password masked (tutil::net::RedactURL) as in every log line.
tutil::Error transferError(const std::string& url, const tutil::Error& why);
// transferError with libcurl's text for the failure.
tutil::Error transportError(const CurlHandle& c, CURLcode rc, const std::string& url);

}  // namespace update::transfer
