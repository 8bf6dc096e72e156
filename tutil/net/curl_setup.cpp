#include "tutil/net/curl_setup.hpp"

#include <algorithm>
#include <mutex>

#include "tutil/net/proxy.hpp"
#include "tutil/net/tls.hpp"
#include "tutil/net/url.hpp"

namespace tutil::net {

namespace {

long toMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, 0x7fffffffLL));
}

CURLcode onSslContext(CURL*, void* sslctx, void*) {
  ApplyTlsFloor(static_cast<ssl_ctx_st*>(sslctx));
  return CURLE_OK;
}

// libcurl calls this for every new connection, before it sets up the context's store. With no
// file or folder of its own to load, it leaves the shared store as it is.
CURLcode onVerifyingSslContext(CURL*, void* sslctx, void*) {
  ApplyTlsFloor(static_cast<ssl_ctx_st*>(sslctx));
  if (!UseSharedTrustStore(static_cast<ssl_ctx_st*>(sslctx))) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ProxyForURL(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return {};
  return ProxyFor(u->scheme, u->host, u->port);
}

void SetUpCurl(CURL* h, const std::string& url, const CurlOptions& o) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (o.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.maxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }

  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (o.verifyPeer) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust store is the process's shared copy (tls.hpp), not one libcurl loads per
    // connection: no file or folder of libcurl's own, and none of its per-handle caching.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onVerifyingSslContext);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // The proxy is chosen here for the first request; the exemption list makes the hops of a
  // followed redirect to an exempt host go direct as well. An empty proxy turns libcurl's own
  // reading of the environment off.
  std::string proxy = ProxyForURL(url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = NoProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, toMillis(o.connectTimeout));
  if (o.totalTimeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toMillis(*o.totalTimeout));
  if (o.stallTimeout) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*o.stallTimeout).count();
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(secs, 1)));
  }
  if (o.maxBodyBytes) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*o.maxBodyBytes));
  if (!o.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.userAgent.c_str());
}

}  // namespace tutil::net
