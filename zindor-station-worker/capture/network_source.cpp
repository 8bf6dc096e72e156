#include "capture/network_source.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "tutil/base64.hpp"
#include "tutil/clock.hpp"
#include "tutil/excerpt.hpp"
#include "tutil/log.hpp"
#include "tutil/net/curl_setup.hpp"
#include "tutil/net/url.hpp"
#include "tutil/strings.hpp"

namespace capture {

namespace {

constexpr const char* kUserAgent = "ZindorStation/1.3";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// A snapshot or redirect URL: http or https only, the host in lower case (credentials follow it).
tutil::Result<tutil::net::ParsedURL> ParseUrl(const std::string& url) {
  auto p = tutil::net::ParseURL(url);
  if (!p) return tutil::Fail(p.error());
  if (p->scheme != "http" && p->scheme != "https") {
    return tutil::Fail("unsupported protocol scheme \"" + p->scheme + "\"");
  }
  p->host = tutil::ToLower(p->host);
  return p;
}

// The request target of a redirected request: the target's decoded path written as it is, then
// its query. A decoded path holding control characters (which would break the request line) is
// sent in its encoded form instead.
std::string RedirectTarget(const tutil::net::ParsedURL& p) {
  bool safe = std::none_of(p.decodedPath.begin(), p.decodedPath.end(),
                           [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  std::string target = safe ? p.decodedPath : p.path;
  if (p.query) target += "?" + *p.query;
  return target;
}

// Collects one response body. overflow records that WriteBody stopped the transfer, which libcurl
// by itself reports only as a write error.
struct BodySink {
  std::string data;
  long long limit = 0;
  bool overflow = false;
};

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  size_t n = size * nmemb;
  // Checked before appending, so data never grows past limit: a body of exactly limit bytes is
  // accepted, one byte more aborts.
  if (static_cast<long long>(sink->data.size() + n) > sink->limit) {
    sink->overflow = true;
    return 0;  // makes curl abort the transfer
  }
  sink->data.append(ptr, n);
  return n;
}

CaptureResult Ignore(tutil::Error e) { return CaptureResult::Failure(SourceError::Ignore, std::move(e)); }

}  // namespace

NetworkLimits& NetworkSnapshotLimits() {
  static NetworkLimits limits;
  return limits;
}

CaptureResult getImage_Network(const NetworkSnapshotRequest& req) {
  if (!req.uri) return Ignore(tutil::Error("Missing network uri"));
  const std::string& uri = *req.uri;
  auto first = ParseUrl(uri);
  if (!first) return Ignore(first.error());

  tutil::net::InitCurlOnce();
  EasyPtr h(curl_easy_init());
  if (!h) return Ignore(tutil::Error("unable to create an HTTP request"));

  const NetworkLimits limits = NetworkSnapshotLimits();
  const bool haveCreds = req.username.has_value() && req.password.has_value();
  const bool forceBasic = req.options && req.options->find("ForceBasicAuth") != std::string::npos;
  const auto started = std::chrono::steady_clock::now();

  std::string url = uri;
  tutil::net::ParsedURL parts = *first;
  std::optional<std::string> target;  // set for redirected requests
  long redirects = 0;

  while (true) {
    curl_easy_reset(h.get());
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    BodySink body;
    body.limit = limits.maxBodyBytes;
    auto remaining = limits.requestTimeout - std::chrono::duration_cast<tutil::Duration>(std::chrono::steady_clock::now() - started);

    // The camera's certificate is accepted as it is: cameras present self-signed certificates.
    // Redirects are followed here, hop by hop, to keep the camera's scheme and credentials rules.
    tutil::net::CurlOptions net;
    net.verifyPeer = false;
    net.followRedirects = false;
    net.totalTimeout = remaining;
    net.connectTimeout = std::min(limits.connectTimeout, remaining);
    net.maxBodyBytes = limits.maxBodyBytes;
    net.userAgent = kUserAgent;
    tutil::net::SetUpCurl(c, url, net);
    if (target) curl_easy_setopt(c, CURLOPT_REQUEST_TARGET, target->c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Credentials go only to the host of the configured URL, on whatever scheme or port a redirect
    // names (a camera moving http to https keeps them), never to another host.
    if (haveCreds && parts.host == first->host) {
      curl_easy_setopt(c, CURLOPT_USERNAME, req.username->c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, req.password->c_str());
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, forceBasic ? CURLAUTH_BASIC : CURLAUTH_DIGEST);
    }

    CURLcode rc = remaining > tutil::Duration::zero() ? curl_easy_perform(c) : CURLE_OPERATION_TIMEDOUT;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
      tutil::LogErrorf("Network error, no reply, Url: %s", tutil::net::RedactURL(uri));
      return Ignore(tutil::Error("Network error, no reply"));
    }
    if (rc != CURLE_OK) {
      std::string why = body.overflow ? "snapshot larger than " + std::to_string(limits.maxBodyBytes) + " bytes"
                                      : (errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
      return Ignore(tutil::Error("Network error, reading body, " + why));
    }

    bool isRedirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* location = nullptr;
    if (isRedirect && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      if (++redirects > limits.maxRedirects) {
        tutil::LogErrorf("Network error, no reply, Url: %s", tutil::net::RedactURL(uri));
        return Ignore(tutil::Error("Network error, stopped after " + std::to_string(limits.maxRedirects) + " redirects"));
      }
      std::string next(location);
      auto np = ParseUrl(next);
      if (!np) {
        tutil::LogErrorf("Network error, no reply, Url: %s", tutil::net::RedactURL(uri));
        return Ignore(np.error());
      }
      url = next;
      parts = *np;
      target = RedirectTarget(parts);
      continue;
    }

    if (status >= 200 && status <= 299) {
      return CaptureResult::Success(ToBytes(body.data), SourceError::Ignore);
    }
    tutil::LogErrorf("Network error, statusCode %d", status);
    // The camera's page may reflect the request: its credentials, plain or as the basic
    // authentication value, are masked along with the usual keyed credentials.
    std::vector<std::string_view> secrets;
    std::string basic;
    if (haveCreds) {
      basic = tutil::Base64Encode(*req.username + ":" + *req.password);
      secrets = {*req.password, basic};
    }
    tutil::Log(tutil::Excerpt(body.data, secrets));
    return Ignore(tutil::Error(tutil::Sprintf("Network statusCode %d", status)));
  }
}

}  // namespace capture
