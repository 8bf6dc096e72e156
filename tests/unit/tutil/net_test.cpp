// The network layer: the proxy choice and its exemptions, URL parsing, escaping and redaction,
// and the libcurl set-up (redirect policy, trust, size cap, time limits) against HTTP(S) servers
// on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tutil/log.hpp"
#include "tutil/net/curl_setup.hpp"
#include "tutil/net/proxy.hpp"
#include "tutil/net/tls.hpp"
#include "tutil/net/url.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpTestServer;
using testsupport::TestResponse;

constexpr const char* kProxyVars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                      "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// Every proxy variable cleared for the test, the previous values back afterwards.
class ProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kProxyVars) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  static void setEnv(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const char* n : kProxyVars) ::unsetenv(n);
    for (const auto& [n, v] : vars) ::setenv(n, v, 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProxyEnvTest, ProxyChoiceFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* scheme;
    const char* host;
    const char* want;
  };
  const char* h = "streams.example.invalid";
  const Case cases[] = {
      {{}, "https", h, ""},
      {{{"HTTPS_PROXY", "10.9.9.9:3128"}}, "wss", h, "http://10.9.9.9:3128"},
      {{{"HTTPS_PROXY", "http://10.9.9.9:3128"}, {"https_proxy", "http://10.8.8.8:8080"}}, "https", h,
       "http://10.8.8.8:8080"},  // the lower-case name wins
      {{{"https_proxy", "http://10.8.8.8:8080"}}, "http", h, ""},  // not for plain HTTP
      {{{"http_proxy", "http://10.7.7.7:80"}}, "http", h, "http://10.7.7.7:80"},
      {{{"http_proxy", "http://10.7.7.7:80"}}, "ws", h, "http://10.7.7.7:80"},
      {{{"HTTP_PROXY", "http://10.7.7.7:80"}}, "http", h, ""},  // never read, as in libcurl
      {{{"ALL_PROXY", "http://10.6.6.6:1"}}, "https", h, "http://10.6.6.6:1"},
      {{{"ALL_PROXY", "http://10.6.6.6:1"}, {"all_proxy", "http://10.5.5.5:1"}}, "http", h, "http://10.5.5.5:1"},
      {{{"ALL_PROXY", "http://10.6.6.6:1"}, {"https_proxy", "http://u:p@10.8.8.8:8080"}}, "wss", h,
       "http://u:p@10.8.8.8:8080"},
      // Loopback is never proxied, whatever the environment says.
      {{{"https_proxy", "http://10.8.8.8:8080"}}, "wss", "127.0.0.1", ""},
      {{{"https_proxy", "http://10.8.8.8:8080"}}, "https", "127.45.6.7", ""},
      {{{"https_proxy", "http://10.8.8.8:8080"}}, "https", "::1", ""},
      {{{"https_proxy", "http://10.8.8.8:8080"}}, "https", "[::1]", ""},
      {{{"https_proxy", "http://10.8.8.8:8080"}}, "https", "LocalHost", ""},
      {{{"https_proxy", "http://10.8.8.8:8080"}}, "https", "128.0.0.1", "http://10.8.8.8:8080"},
      {{{"https_proxy", "http://10.8.8.8:8080"}}, "https", "localhost.example.invalid", "http://10.8.8.8:8080"},
      {{{"https_proxy", "http://10.8.8.8:8080"}}, "https", "::2", "http://10.8.8.8:8080"},
      // The exemption list: no_proxy before NO_PROXY.
      {{{"https_proxy", "http://10.8.8.8:8080"}, {"NO_PROXY", h}}, "https", h, ""},
      {{{"https_proxy", "http://10.8.8.8:8080"}, {"NO_PROXY", h}, {"no_proxy", "other.invalid"}}, "https", h,
       "http://10.8.8.8:8080"},
      {{{"https_proxy", "http://10.8.8.8:8080"}, {"NO_PROXY", "*"}, {"no_proxy", "other.invalid"}}, "https", h,
       "http://10.8.8.8:8080"},
      {{{"https_proxy", "http://10.8.8.8:8080"}, {"no_proxy", "*"}}, "wss", h, ""},
  };
  for (const auto& c : cases) {
    setEnv(c.env);
    std::string env;
    for (const auto& [n, v] : c.env) env += std::string(n) + "=" + v + " ";
    EXPECT_EQ(tutil::net::ProxyFor(c.scheme, c.host, "443"), c.want) << env << c.scheme << "://" << c.host;
  }
}

TEST(ProxyExemption, ListEntries) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "a.example.invalid", "443", true},
      {" * ", "a.example.invalid", "443", true},
      {"example.invalid", "a.example.invalid", "443", true},
      {"example.invalid", "example.invalid", "443", true},
      {"EXAMPLE.invalid", "a.Example.INVALID", "443", true},
      {".example.invalid", "example.invalid", "443", true},
      {".example.invalid", "b.a.example.invalid", "443", true},
      {"*.example.invalid", "a.example.invalid", "443", true},
      {"example.invalid", "badexample.invalid", "443", false},
      {"other.invalid, 10.1.2.3", "10.1.2.3", "443", true},
      {"10.1.2.3:8443", "10.1.2.3", "443", false},
      {"10.1.2.3:8443", "10.1.2.3", "8443", true},
      {"a.invalid:8443", "a.invalid", "8443", true},
      {"a.invalid:8443", "a.invalid", "443", false},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.4.0/22", "192.168.7.255", "443", true},
      {"192.168.4.0/22", "192.168.8.0", "443", false},
      {"10.0.0.0/8", "ten.invalid", "443", false},
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::/8", "[fe80::1]", "443", false},
      {"[fd00::5]", "fd00::5", "443", true},
      {"[fd00::5]:8443", "[fd00::5]", "443", false},
      {"10.0.0.0/99", "10.0.0.1", "443", false},
      {"", "a.example.invalid", "443", false},
      {",,", "a.example.invalid", "443", false},
      // Loopback whatever the list holds.
      {"", "127.0.0.1", "443", true},
      {"other.invalid", "127.1.1.1", "443", true},
      {"", "::1", "443", true},
      {"", "localhost", "443", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tutil::net::ExemptFromProxy(c.list, c.host, c.port), c.exempt) << "'" << c.list << "' / " << c.host << ":" << c.port;
}

TEST_F(ProxyEnvTest, ListForLibrariesAddsLoopback) {
  EXPECT_EQ(tutil::net::NoProxyList(), "localhost,127.0.0.0/8,::1");
  setEnv({{"NO_PROXY", "a.invalid"}, {"no_proxy", "b.invalid"}});
  EXPECT_EQ(tutil::net::NoProxyList(), "b.invalid,localhost,127.0.0.0/8,::1");
  setEnv({{"NO_PROXY", "*"}});
  EXPECT_EQ(tutil::net::NoProxyList(), "*");
}

TEST(RedactURL, MasksOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h/x", "http://u:xxxxx@h/x"},
      {"https://user:pa:ss@cam:8443/a?b=c@d", "https://user:xxxxx@cam:8443/a?b=c@d"},
      {"http://u:p@h", "http://u:xxxxx@h"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/x?u=a:b@c", "http://h/x?u=a:b@c"},
      {"http://h:8080/x#a:b@c", "http://h:8080/x#a:b@c"},
      {"http://h", "http://h"},
      {"http:///x", "http:///x"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tutil::net::RedactURL(in), want) << in;
}

// What each user of the parser meets: the tunnel's URL and the streams base URL it is made from
// (IPv6 literals, default ports), a proxy's URL with its user information, a camera's snapshot
// and redirect URLs (decoded path, query or none).
TEST(ParseURL, TakesApartWhatEachCallerGives) {
  struct Case {
    std::string url;
    std::string scheme, userInfo, host, port;
    bool portGiven;
    std::string path, decodedPath;
    std::optional<std::string> query;
    std::string hostPort, authority, target;
  };
  const Case cases[] = {
      {"wss://127.0.0.1:8443/proxy/request-tunnel?zdid=zd1", "wss", "", "127.0.0.1", "8443", true,
       "/proxy/request-tunnel", "/proxy/request-tunnel", "zdid=zd1", "127.0.0.1:8443", "127.0.0.1:8443",
       "/proxy/request-tunnel?zdid=zd1"},
      {"wss://[::1]:9000/a", "wss", "", "::1", "9000", true, "/a", "/a", std::nullopt, "[::1]:9000", "[::1]:9000",
       "/a"},
      {"wss://Streams.Example.invalid", "wss", "", "Streams.Example.invalid", "443", false, "/", "/", std::nullopt,
       "Streams.Example.invalid:443", "Streams.Example.invalid", "/"},
      {"wss://h?q=1", "wss", "", "h", "443", false, "/", "/", "q=1", "h:443", "h", "/?q=1"},
      {"ws://h/x", "ws", "", "h", "80", false, "/x", "/x", std::nullopt, "h:80", "h", "/x"},
      {"https://u:p@[::1]:9000/base", "https", "u:p", "::1", "9000", true, "/base", "/base", std::nullopt, "[::1]:9000",
       "[::1]:9000", "/base"},
      {"https://h:443/", "https", "", "h", "443", true, "/", "/", std::nullopt, "h:443", "h:443", "/"},
      {"https://h:/", "https", "", "h", "443", false, "/", "/", std::nullopt, "h:443", "h", "/"},
      {"http://u:p%40w@proxy:3128", "http", "u:p%40w", "proxy", "3128", true, "/", "/", std::nullopt, "proxy:3128",
       "proxy:3128", "/"},
      {"http://user@[fd00::5]", "http", "user", "fd00::5", "80", false, "/", "/", std::nullopt, "[fd00::5]:80",
       "[fd00::5]", "/"},
      {"http://user:@proxy", "http", "user:", "proxy", "80", false, "/", "/", std::nullopt, "proxy:80", "proxy", "/"},
      {"HTTP://Cam.local/snap%20shot%2Fx.jpg?res=hi%20q", "http", "", "Cam.local", "80", false, "/snap%20shot%2Fx.jpg",
       "/snap shot/x.jpg", "res=hi%20q", "Cam.local:80", "Cam.local", "/snap%20shot%2Fx.jpg?res=hi%20q"},
      {"https://cam/a%0d%0ab?", "https", "", "cam", "443", false, "/a%0d%0ab", "/a\r\nb", "", "cam:443", "cam",
       "/a%0d%0ab?"},
      {"socks5://p:1080", "socks5", "", "p", "1080", true, "/", "/", std::nullopt, "p:1080", "p:1080", "/"},
  };
  for (const auto& c : cases) {
    auto u = tutil::net::ParseURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().What();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->userInfo, c.userInfo) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->portGiven, c.portGiven) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
    EXPECT_EQ(u->decodedPath, c.decodedPath) << c.url;
    EXPECT_EQ(u->query, c.query) << c.url;
    EXPECT_EQ(u->HostPort(), c.hostPort) << c.url;
    EXPECT_EQ(u->Authority(), c.authority) << c.url;
    EXPECT_EQ(u->Target(), c.target) << c.url;
  }
}

TEST(ParseURL, RefusesWhatIsNoURLAndMasksThePassword) {
  for (const char* url : {"127.0.0.1:8443", "https://", "https://bad host/", "https://h:99999/", "https://h:12a/",
                          "https://[::1/", "https://h\\x/", "http://u:p@ss@proxy:3128", "not a url"}) {
    auto u = tutil::net::ParseURL(url);
    ASSERT_FALSE(u) << url;
    EXPECT_TRUE(u.error().What().starts_with("parse \"")) << u.error().What();
  }
  auto u = tutil::net::ParseURL("http://u:s3cret@bad host/");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().What(), "parse \"http://u:xxxxx@bad host/\": Bad hostname");
}

TEST(URLEscapes, DecodeEveryEscapeAndEscapeAllButUnreserved) {
  const std::pair<std::string, std::string> decoded[] = {
      {"", ""},      {"u:p%40w", "u:p@w"}, {"a%2fb%2F", "a/b/"}, {"%zz%4", "%zz%4"}, {"%00x", std::string("\0x", 2)},
      {"a+b", "a+b"}};
  for (const auto& [in, want] : decoded) EXPECT_EQ(tutil::net::PercentDecode(in), want) << in;
  const std::pair<std::string, std::string> escaped[] = {
      {"", ""}, {"zd-1_.~Az9", "zd-1_.~Az9"}, {"a&b=c", "a%26b%3Dc"}, {"a b/+", "a%20b%2F%2B"}, {"\xc3\xa9", "%C3%A9"}};
  for (const auto& [in, want] : escaped) EXPECT_EQ(tutil::net::QueryEscape(in), want) << in;
}

// ---- the libcurl set-up -----------------------------------------------------------------------

struct Outcome {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

Outcome perform(const std::string& url, const tutil::net::CurlOptions& o) {
  tutil::net::InitCurlOnce();
  CURL* h = curl_easy_init();
  Outcome out;
  tutil::net::SetUpCurl(h, url, o);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  out.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(h);
  return out;
}

class CurlSetUpTest : public ProxyEnvTest {};

TEST_F(CurlSetUpTest, ProxyFromTheEnvironmentExceptForLoopback) {
  HttpTestServer proxy([](const testsupport::TestRequest&) { return TestResponse{.status = 200, .body = "via proxy"}; });
  HttpTestServer direct([](const testsupport::TestRequest&) { return TestResponse{.status = 200, .body = "direct"}; });
  setEnv({{"http_proxy", proxy.BaseURL().c_str()}});
  // A host outside this machine is reached through the proxy (which answers for it) ...
  auto viaProxy = perform("http://camera.example.invalid/snap", {});
  ASSERT_EQ(viaProxy.rc, CURLE_OK) << curl_easy_strerror(viaProxy.rc);
  EXPECT_EQ(viaProxy.body, "via proxy");
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://camera.example.invalid/snap");
  // ... this machine never is.
  for (std::string url : {direct.URL("/a"), "http://localhost:" + std::to_string(direct.Port()) + "/b"}) {
    auto d = perform(url, {});
    ASSERT_EQ(d.rc, CURLE_OK) << url << ": " << curl_easy_strerror(d.rc);
    EXPECT_EQ(d.body, "direct") << url;
  }
  EXPECT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(tutil::net::ProxyForURL("http://camera.example.invalid/snap"), proxy.BaseURL());
  EXPECT_EQ(tutil::net::ProxyForURL(direct.URL("/a")), "");
}

TEST_F(CurlSetUpTest, RedirectsOnlyToHttpsAndAtMostTheLimit) {
  HttpTestServer tls(HttpTestServer::Options{.tls = true});
  testsupport::ScopedTrust trust(tls);
  HttpTestServer plain([](const testsupport::TestRequest&) { return TestResponse{.status = 200, .body = "plain"}; });
  tls.SetHandler([&](const testsupport::TestRequest& r) {
    if (r.path == "/to-plain") return TestResponse{.status = 302, .headers = {{"Location", plain.URL("/x")}}};
    if (r.path == "/to-tls") return TestResponse{.status = 302, .headers = {{"Location", tls.URL("/end")}}};
    if (r.path == "/loop") return TestResponse{.status = 302, .headers = {{"Location", tls.URL("/loop")}}};
    return TestResponse{.status = 200, .body = "end"};
  });

  auto https = perform(tls.URL("/to-tls"), {});
  ASSERT_EQ(https.rc, CURLE_OK) << curl_easy_strerror(https.rc);
  EXPECT_EQ(https.body, "end");

  auto toPlain = perform(tls.URL("/to-plain"), {});
  EXPECT_EQ(toPlain.rc, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(plain.RequestCount(), 0u);

  tls.ClearRequests();
  tutil::net::CurlOptions few;
  few.maxRedirects = 3;
  auto loop = perform(tls.URL("/loop"), few);
  EXPECT_EQ(loop.rc, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(tls.RequestCount(), 4u);

  tutil::net::CurlOptions none;
  none.followRedirects = false;
  auto answered = perform(tls.URL("/to-tls"), none);
  ASSERT_EQ(answered.rc, CURLE_OK);
  EXPECT_EQ(answered.status, 302);
}

TEST_F(CurlSetUpTest, CertificateVerifiedUnlessTurnedOff) {
  HttpTestServer tls([](const testsupport::TestRequest&) { return TestResponse{.status = 200, .body = "ok"}; },
                     HttpTestServer::Options{.tls = true});
  auto untrusted = perform(tls.URL("/"), {});
  EXPECT_EQ(untrusted.rc, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.rc);
  {
    testsupport::ScopedTrust trust(tls);  // SSL_CERT_FILE names the trust store
    auto trusted = perform(tls.URL("/"), {});
    EXPECT_EQ(trusted.rc, CURLE_OK) << curl_easy_strerror(trusted.rc);
  }
  tutil::net::CurlOptions camera;
  camera.verifyPeer = false;
  auto unverified = perform(tls.URL("/"), camera);
  EXPECT_EQ(unverified.rc, CURLE_OK) << curl_easy_strerror(unverified.rc);
  EXPECT_EQ(unverified.body, "ok");
}

// The shared copy the next connection would get (compared by address only).
X509_STORE* sharedStoreNow() {
  auto s = tutil::net::SharedTrustStore();
  if (!s) return nullptr;
  X509_STORE_free(*s);  // the shared copy keeps its own reference
  return *s;
}

// Two TLS servers on loopback, and a trust file that SSL_CERT_FILE names holding the first one's
// certificate.
class TrustStoreTest : public CurlSetUpTest {
 protected:
  void SetUp() override {
    CurlSetUpTest::SetUp();
    ASSERT_TRUE(first.WriteCertificate(file));
    trust.emplace("SSL_CERT_FILE", file);
  }
  // The second server's certificate in the file, dated later (a change within the same second).
  void TrustTheSecondInstead() {
    ASSERT_TRUE(second.WriteCertificate(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 2, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  }
  static TestResponse Ok(const testsupport::TestRequest&) { return TestResponse{.status = 200, .body = "ok"}; }

  HttpTestServer first{Ok, HttpTestServer::Options{.tls = true}};
  HttpTestServer second{Ok, HttpTestServer::Options{.tls = true}};
  testsupport::TempDir dir;
  const std::string file = dir.Sub("trust.pem");
  std::optional<testsupport::ScopedEnv> trust;
};

TEST_F(TrustStoreTest, OneTrustStoreForEveryConnectionUntilItsFileChanges) {
  // Connections one after the other use one copy, parsed once: the file no longer has to
  // parse for the next connection to be verified.
  ASSERT_EQ(perform(first.URL("/"), {}).rc, CURLE_OK);
  X509_STORE* loaded = sharedStoreNow();
  ASSERT_NE(loaded, nullptr);
  ASSERT_TRUE(testsupport::SpoilFileKeepingItsTimes(file));
  auto again = perform(first.URL("/"), {});
  EXPECT_EQ(again.rc, CURLE_OK) << curl_easy_strerror(again.rc);
  EXPECT_EQ(sharedStoreNow(), loaded);

  // A file that changes (a trust-store update) is loaded again for the next connection.
  TrustTheSecondInstead();
  EXPECT_EQ(perform(first.URL("/"), {}).rc, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(perform(second.URL("/"), {}).rc, CURLE_OK);

  // A named file that cannot be read fails the connection; it is not trusted as empty.
  testsupport::ScopedEnv elsewhere("SSL_CERT_FILE", dir.Sub("missing.pem"));
  EXPECT_FALSE(tutil::net::SharedTrustStore().has_value());
  auto missing = perform(second.URL("/"), {});
  EXPECT_EQ(missing.rc, CURLE_SSL_CACERT_BADFILE) << curl_easy_strerror(missing.rc);
}

// The store's file changes but cannot be read whole (a writer that truncates it in place, or it
// is gone for a moment): connections go on with the last good copy, the failure is logged once,
// and the next change is tried again.
TEST_F(TrustStoreTest, ATrustStoreThatFailsToReloadKeepsTheLastGoodOne) {
  tutil::ScopedLogCapture log;
  ASSERT_EQ(perform(first.URL("/"), {}).rc, CURLE_OK);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ASSERT_EQ(::truncate(file.c_str(), st.st_size / 2), 0);
  for (int i = 0; i < 3; i++) {
    auto r = perform(first.URL("/"), {});
    EXPECT_EQ(r.rc, CURLE_OK) << i << ": " << curl_easy_strerror(r.rc);
  }
  EXPECT_EQ(log->Count("Error reloading trust store, keeping the last good one, " + file), 1) << log->Text();
  ::unlink(file.c_str());
  EXPECT_EQ(perform(first.URL("/"), {}).rc, CURLE_OK);
  EXPECT_EQ(log->Count("Error reloading trust store"), 2) << log->Text();

  // The file whole again (another certificate): loaded and used.
  TrustTheSecondInstead();
  EXPECT_EQ(perform(second.URL("/"), {}).rc, CURLE_OK);
  EXPECT_EQ(perform(first.URL("/"), {}).rc, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(CurlSetUpTest, AnnouncedBodyBeyondTheCapIsRefused) {
  HttpTestServer srv([](const testsupport::TestRequest& r) {
    return TestResponse{.status = 200, .body = std::string(r.path == "/big" ? 1001 : 1000, 'x')};
  });
  tutil::net::CurlOptions capped;
  capped.maxBodyBytes = 1000;
  EXPECT_EQ(perform(srv.URL("/fits"), capped).body.size(), 1000u);
  auto big = perform(srv.URL("/big"), capped);
  EXPECT_EQ(big.rc, CURLE_FILESIZE_EXCEEDED);
  EXPECT_TRUE(big.body.empty());
  EXPECT_EQ(perform(srv.URL("/big"), {}).body.size(), 1001u);
}

// Real time, kept short: libcurl's own clock bounds these transfers.
TEST_F(CurlSetUpTest, StalledOrSlowExchangesEnd) {
  HttpTestServer srv;
  srv.SetHandler([](const testsupport::TestRequest& r) {
    if (r.path == "/hang") return TestResponse::Hang();
    return TestResponse{.status = 200, .body = "late", .delay = 3s};
  });
  tutil::net::CurlOptions stall;
  stall.stallTimeout = 1s;
  auto t0 = std::chrono::steady_clock::now();
  auto hung = perform(srv.URL("/hang"), stall);
  EXPECT_EQ(hung.rc, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(hung.rc);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  tutil::net::CurlOptions total;
  total.totalTimeout = 200ms;
  auto late = perform(srv.URL("/late"), total);
  EXPECT_EQ(late.rc, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(late.rc);
  EXPECT_TRUE(late.body.empty());
}

}  // namespace
