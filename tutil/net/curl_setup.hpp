// The one set-up of a libcurl easy handle for every HTTP(S) request of the worker: the TLS floor
// and trust store (tls.hpp), the proxy choice with its exemptions (proxy.hpp), time limits, size
// cap and redirect policy. What differs between the callers is stated in CurlOptions; the caller
// adds only what belongs to its exchange (method, headers, body, write callback, credentials).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tutil/time.hpp"

namespace tutil::net {

struct CurlOptions {
  // Verify the server's certificate and host name against the trust store. Off only for network
  // cameras, which present self-signed certificates.
  bool verifyPeer = true;
  // Follow redirects, to HTTPS addresses only (a plain address would carry the request in clear
  // and give an answer that nobody vouches for), at most maxRedirects of them. Off: a redirect is
  // answered to the caller as it is.
  bool followRedirects = true;
  long maxRedirects = 10;
  // TCP connect and TLS handshake.
  Duration connectTimeout = std::chrono::seconds(30);
  // The whole exchange; none: no bound.
  std::optional<Duration> totalTimeout;
  // A transfer that moves less than one byte per second for this long is abandoned, so that a
  // stalled connection cannot hold the caller for ever; none: no such bound.
  std::optional<Duration> stallTimeout = std::chrono::minutes(2);
  // An answer that announces a larger body is refused before its body is read (the caller's
  // write callback still bounds a body of unannounced size); none: no cap.
  std::optional<int64_t> maxBodyBytes;
  // Empty: no User-Agent header.
  std::string userAgent;
};

// curl_global_init, once per process (safe from any thread).
void InitCurlOnce();

// Sets the URL and the policy on a fresh (or reset) handle.
void SetUpCurl(CURL* h, const std::string& url, const CurlOptions& options);

// The proxy SetUpCurl gives libcurl for url: empty when the request goes direct.
std::string ProxyForURL(const std::string& url);

}  // namespace tutil::net
