/*
 * Takes URLs apart with libcurl's URL API and joins the pieces again for requests, log lines and
 * error texts. ParseURL fills a ParsedURL through urlPart, which turns a part that libcurl does
 * not report into an empty optional, and the ParsedURL methods then work on those stored strings
 * alone. Strings and handles that libcurl allocates are held by unique_ptr with the deleters
 * below, so early returns need no cleanup.
 */
#include "tutil/net/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace tutil::net {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return std::nullopt;
  CurlString owned(v);
  return std::string(v);
}

// libcurl knows the default ports of the schemes it speaks; the WebSocket ones are ours to add.
std::string defaultPort(CURLU* u, const std::string& scheme) {
  if (auto port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)) return *port;
  if (scheme == "wss") return "443";
  if (scheme == "ws") return "80";
  return "";
}

std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// A colon marks an IPv6 address, since ParseURL strips the brackets: "::1" becomes "[::1]", while
// "example.com" stays as it is.
std::string ParsedURL::BracketedHost() const { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

std::string ParsedURL::HostPort() const { return BracketedHost() + ":" + port; }

std::string ParsedURL::Authority() const { return portGiven ? HostPort() : BracketedHost(); }

// A query that is present but empty still yields the "?", which is why the field is optional and
// not a plain string.
std::string ParsedURL::Target() const { return query ? path + "?" + *query : path; }

Result<ParsedURL> ParseURL(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return Fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail("parse \"" + RedactURL(url) + "\": " + curl_url_strerror(rc));
  ParsedURL p;
  p.scheme = urlPart(u.get(), CURLUPART_SCHEME).value_or("");
  if (auto user = urlPart(u.get(), CURLUPART_USER)) {
    p.userInfo = *user;
    if (auto password = urlPart(u.get(), CURLUPART_PASSWORD)) p.userInfo += ":" + *password;
  }
  p.host = unbracketed(urlPart(u.get(), CURLUPART_HOST).value_or(""));
  auto port = urlPart(u.get(), CURLUPART_PORT);
  p.portGiven = port.has_value();
  p.port = port ? *port : defaultPort(u.get(), p.scheme);
  p.path = urlPart(u.get(), CURLUPART_PATH).value_or("/");
  // libcurl refuses to decode a path that holds control characters; they are decoded here as well,
  // so that the caller sees them.
  p.decodedPath = PercentDecode(p.path);
  p.query = urlPart(u.get(), CURLUPART_QUERY);
  return p;
}

// libcurl measures the text itself when told its length is 0: an empty text is answered here.
std::string PercentDecode(std::string_view text) {
  if (text.empty()) return {};
  int n = 0;
  CurlString out(curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &n));
  if (!out) return std::string(text);
  // The length comes from libcurl because "%00" decodes to a zero byte, at which a C string would
  // end early.
  return std::string(out.get(), static_cast<size_t>(n));
}

std::string QueryEscape(std::string_view text) {
  if (text.empty()) return {};
  CurlString out(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  return out ? std::string(out.get()) : std::string();
}

std::string RedactURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t authStart = scheme + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = url.size();
  if (authEnd == authStart) return url;
  size_t at = url.rfind('@', authEnd - 1);
  if (at == std::string::npos || at < authStart) return url;
  size_t colon = url.find(':', authStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

}  // namespace tutil::net
