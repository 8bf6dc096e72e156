// Network camera snapshots against a real HTTP(S) server on loopback.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "capture/network_source.hpp"
#include "loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "tutil/log.hpp"

namespace {

using capture::NetworkSnapshotRequest;
using capturetest::HttpReply;
using capturetest::HttpRequest;
using capturetest::LoopbackHttpServer;

std::string Base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

HttpReply Image(const std::string& bytes = "\xff\xd8jpeg-bytes\xff\xd9") { return HttpReply{200, {{"Content-Type", "image/jpeg"}}, bytes}; }

class NetworkSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = capture::NetworkSnapshotLimits(); }
  void TearDown() override { capture::NetworkSnapshotLimits() = saved_; }
  testsupport::LoopbackEndpoints endpoints_;
  tutil::ScopedLogCapture log_;
  capture::NetworkLimits saved_;
};

// A camera that demands digest authentication (MD5, qop=auth) and checks the answer.
HttpReply DigestCamera(const HttpRequest& r, const std::string& user, const std::string& pass) {
  const std::string realm = "cam", nonce = "n0nce42";
  std::string auth = r.Header("Authorization");
  HttpReply challenge{401, {{"WWW-Authenticate", "Digest realm=\"cam\", nonce=\"n0nce42\", qop=\"auth\", algorithm=MD5"}}, "auth"};
  if (auth.rfind("Digest ", 0) != 0) return challenge;
  std::map<std::string, std::string> p;
  for (auto& [k, v] : capturetest::ParseDigestHeader(auth)) p[k] = v;
  std::string ha1 = capturetest::Md5Hex(user + ":" + realm + ":" + pass);
  std::string ha2 = capturetest::Md5Hex(r.method + ":" + p["uri"]);
  std::string want = capturetest::Md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
  if (p["username"] != user || p["response"] != want) return challenge;
  return Image();
}

TEST_F(NetworkSourceTest, DigestAuthenticationAnswersTheChallenge) {
  LoopbackHttpServer srv([](const HttpRequest& r) { return DigestCamera(r, "admin", "s3cret"); });
  auto res = capture::getImage_Network({srv.Url("/snap.jpg"), "admin", "s3cret", std::nullopt});
  ASSERT_TRUE(res.Ok()) << res.ErrorText();
  EXPECT_EQ(capture::ToText(res.payload), "\xff\xd8jpeg-bytes\xff\xd9");
  EXPECT_EQ(res.sourceError, "Ignore");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[1].Header("Authorization").rfind("Digest ", 0), 0u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("User-Agent"), "ZindorStation/1.3");
    EXPECT_EQ(r.method, "GET");
  }
  EXPECT_FALSE(log_->Contains("s3cret"));
}

TEST_F(NetworkSourceTest, DigestWithWrongPasswordFailsWith401) {
  LoopbackHttpServer srv([](const HttpRequest& r) { return DigestCamera(r, "admin", "right"); });
  auto res = capture::getImage_Network({srv.Url("/snap.jpg"), "admin", "wrong", std::nullopt});
  ASSERT_FALSE(res.Ok());
  EXPECT_EQ(res.ErrorText(), "Network statusCode 401");
  EXPECT_EQ(res.sourceError, "Ignore");
  EXPECT_TRUE(res.payload.empty());
}

// Which Authorization header each combination of settings sends (one request each).
TEST_F(NetworkSourceTest, AuthenticationChoiceTable) {
  struct Case {
    const char* name;
    std::optional<std::string> user, pass, options;
    std::string wantAuth;
  };
  const std::vector<Case> cases = {
      {"basic forced", "admin", "pw", "x ForceBasicAuth y", "Basic " + Base64("admin:pw")},
      {"forced basic with user name only", "admin", std::nullopt, "ForceBasicAuth", ""},
      {"user name only", "admin", std::nullopt, std::nullopt, ""},
      {"password only", std::nullopt, "pw", "ForceBasicAuth", ""},
      {"no credentials", std::nullopt, std::nullopt, std::nullopt, ""},
      {"option match is case-sensitive (digest then)", "admin", "pw", "forcebasicauth", "digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer srv([](const HttpRequest& r) {
      if (r.Header("Authorization").empty() && r.target == "/needs-digest") {
        return HttpReply{401, {{"WWW-Authenticate", "Digest realm=\"cam\", nonce=\"n\", qop=\"auth\""}}, ""};
      }
      return Image();
    });
    std::string path = c.wantAuth == "digest" ? "/needs-digest" : "/snap";
    auto res = capture::getImage_Network({srv.Url(path), c.user, c.pass, c.options});
    ASSERT_TRUE(res.Ok()) << res.ErrorText();
    auto reqs = srv.Requests();
    if (c.wantAuth == "digest") {
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].Header("Authorization").rfind("Digest ", 0), 0u);
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].Header("Authorization"), c.wantAuth);
    }
  }
}

TEST_F(NetworkSourceTest, NotFoundLogsTheBody) {
  LoopbackHttpServer srv([](const HttpRequest&) { return HttpReply{404, {}, "no such snapshot here"}; });
  auto res = capture::getImage_Network({srv.Url("/missing"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(res.Ok());
  EXPECT_EQ(res.ErrorText(), "Network statusCode 404");
  EXPECT_EQ(res.sourceError, "Ignore");
  EXPECT_TRUE(res.payload.empty());
  auto lines = log_->Lines();
  auto at = std::find(lines.begin(), lines.end(), "Network error, statusCode 404");
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "no such snapshot here");
}

TEST_F(NetworkSourceTest, RedirectSendsTheDecodedPath) {
  LoopbackHttpServer srv([](const HttpRequest& r) {
    if (r.target == "/start") return HttpReply{302, {{"Location", "/snap%20shot%2Fx.jpg?res=hi%20q"}}, ""};
    return Image("final");
  });
  auto res = capture::getImage_Network({srv.Url("/start"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(res.Ok()) << res.ErrorText();
  EXPECT_EQ(capture::ToText(res.payload), "final");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/snap shot/x.jpg?res=hi%20q");
}

TEST_F(NetworkSourceTest, RedirectLoopIsBounded) {
  LoopbackHttpServer srv([](const HttpRequest&) { return HttpReply{302, {{"Location", "/again"}}, ""}; });
  auto res = capture::getImage_Network({srv.Url("/again"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(res.Ok());
  EXPECT_EQ(res.sourceError, "Ignore");
  EXPECT_EQ(srv.Requests().size(), 11u);  // the request and ten redirects
}

TEST_F(NetworkSourceTest, CredentialsStayWithTheCameraHost) {
  LoopbackHttpServer other([](const HttpRequest&) { return Image("elsewhere"); });
  LoopbackHttpServer cam([&](const HttpRequest& r) {
    if (r.target == "/here") return HttpReply{302, {{"Location", "/moved"}}, ""};
    if (r.target == "/moved") return HttpReply{302, {{"Location", "http://localhost:" + std::to_string(other.port()) + "/x"}}, ""};
    return HttpReply{500, {}, ""};
  });
  auto res = capture::getImage_Network({cam.Url("/here"), "u", "p", "ForceBasicAuth"});
  ASSERT_TRUE(res.Ok()) << res.ErrorText();
  EXPECT_EQ(capture::ToText(res.payload), "elsewhere");
  auto camReqs = cam.Requests();
  ASSERT_EQ(camReqs.size(), 2u);
  EXPECT_EQ(camReqs[1].Header("Authorization"), "Basic " + Base64("u:p"));  // same host keeps them
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].Header("Authorization"), "");
}

TEST_F(NetworkSourceTest, ServerThatNeverAnswersEndsAtTheTimeBound) {
  capture::NetworkSnapshotLimits().requestTimeout = std::chrono::milliseconds(700);
  LoopbackHttpServer srv([](const HttpRequest&) { HttpReply r; r.hang = true; return r; });
  std::string url = "http://viewer:topsecret@127.0.0.1:" + std::to_string(srv.port()) + "/snap";
  auto t0 = std::chrono::steady_clock::now();
  auto res = capture::getImage_Network({url, std::nullopt, std::nullopt, std::nullopt});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(res.Ok());
  EXPECT_EQ(res.ErrorText(), "Network error, no reply");
  EXPECT_EQ(res.sourceError, "Ignore");
  EXPECT_LT(took, std::chrono::seconds(20));  // bounded, not the full default
  EXPECT_TRUE(log_->Contains("Network error, no reply, Url: http://viewer:xxxxx@127.0.0.1:"));
  EXPECT_FALSE(log_->Contains("topsecret"));
}

TEST_F(NetworkSourceTest, ClosedPortGivesNoReply) {
  int port;
  {
    LoopbackHttpServer srv([](const HttpRequest&) { return Image(); });
    port = srv.port();
  }
  auto res = capture::getImage_Network({"http://127.0.0.1:" + std::to_string(port) + "/x", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(res.ErrorText(), "Network error, no reply");
  EXPECT_EQ(res.sourceError, "Ignore");
}

TEST_F(NetworkSourceTest, SelfSignedHttpsCameraIsAccepted) {
  LoopbackHttpServer srv([](const HttpRequest&) { return Image("over tls"); }, /*tls=*/true);
  auto res = capture::getImage_Network({srv.Url("/snap.jpg"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(res.Ok()) << res.ErrorText();
  EXPECT_EQ(capture::ToText(res.payload), "over tls");
}

TEST_F(NetworkSourceTest, OversizedBodyFails) {
  capture::NetworkSnapshotLimits().maxBodyBytes = 1000;
  LoopbackHttpServer srv([](const HttpRequest&) { return Image(std::string(5000, 'x')); });
  auto res = capture::getImage_Network({srv.Url("/big"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(res.Ok());
  EXPECT_TRUE(res.payload.empty());
  EXPECT_EQ(res.sourceError, "Ignore");
}

TEST_F(NetworkSourceTest, BadUriAndMissingUri) {
  auto missing = capture::getImage_Network({std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(missing.ErrorText(), "Missing network uri");
  EXPECT_EQ(missing.sourceError, "Ignore");
  for (std::string bad : {"file:///etc/passwd", "not a url", "ftp://127.0.0.1/x"}) {
    auto res = capture::getImage_Network({bad, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_FALSE(res.Ok()) << bad;
    EXPECT_EQ(res.sourceError, "Ignore");
    EXPECT_TRUE(res.payload.empty());
  }
}

TEST(RedactURLTest, MasksOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://u:p@h/x", "http://u:xxxxx@h/x"},
      {"https://user:pa:ss@cam:8443/a?b=c@d", "https://user:xxxxx@cam:8443/a?b=c@d"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/x?u=a:b@c", "http://h/x?u=a:b@c"},
      {"http://h", "http://h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(capture::RedactURL(in), want) << in;
}

}  // namespace
