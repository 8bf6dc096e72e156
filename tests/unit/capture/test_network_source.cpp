// Network camera snapshots against a real HTTP(S) server on loopback.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "capture/network_source.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "tutil/log.hpp"

namespace {

using capture::NetworkSnapshotRequest;
using testsupport::HttpTestServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

std::string Base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TestResponse Image(const std::string& bytes = "\xff\xd8jpeg-bytes\xff\xd9") {
  return TestResponse{.status = 200, .headers = {{"Content-Type", "image/jpeg"}}, .body = bytes};
}

TestResponse Reply(int status, testsupport::HeaderList headers, std::string body) {
  return TestResponse{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// A camera as these tests meet it: every answer closes its connection, and over TLS the
// certificate is self-signed for a name other than the address the client connects to.
HttpTestServer::Options Camera(bool tls = false) {
  return {.tls = tls, .certificateHost = tls ? "camera.local" : "", .closeEachAnswer = true};
}

std::string AuthorizationOf(const TestRequest& r) { return r.Header("Authorization").value_or(""); }

class NetworkSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = capture::NetworkSnapshotLimits(); }
  void TearDown() override { capture::NetworkSnapshotLimits() = saved_; }
  testsupport::LoopbackEndpoints endpoints_;
  tutil::ScopedLogCapture log_;
  capture::NetworkLimits saved_;
};

// A camera that demands digest authentication (MD5, qop=auth) and checks the answer.
TestResponse DigestCamera(const TestRequest& r, const std::string& user, const std::string& pass) {
  const std::string realm = "cam", nonce = "n0nce42";
  std::string auth = AuthorizationOf(r);
  TestResponse challenge = Reply(401, {{"WWW-Authenticate", "Digest realm=\"cam\", nonce=\"n0nce42\", qop=\"auth\", algorithm=MD5"}}, "auth");
  if (auth.rfind("Digest ", 0) != 0) return challenge;
  std::map<std::string, std::string> p;
  for (auto& [k, v] : testsupport::DigestParams(auth)) p[k] = v;
  std::string ha1 = testsupport::Md5Hex(user + ":" + realm + ":" + pass);
  std::string ha2 = testsupport::Md5Hex(r.method + ":" + p["uri"]);
  std::string want = testsupport::Md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
  if (p["username"] != user || p["response"] != want) return challenge;
  return Image();
}

TEST_F(NetworkSourceTest, DigestAuthenticationAnswersTheChallenge) {
  HttpTestServer srv([](const TestRequest& r) { return DigestCamera(r, "admin", "s3cret"); }, Camera());
  auto res = capture::getImage_Network({srv.URL("/snap.jpg"), "admin", "s3cret", std::nullopt});
  ASSERT_TRUE(res.Ok()) << res.ErrorText();
  EXPECT_EQ(capture::ToText(res.payload), "\xff\xd8jpeg-bytes\xff\xd9");
  EXPECT_EQ(res.sourceError, "Ignore");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(AuthorizationOf(reqs[1]).rfind("Digest ", 0), 0u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("User-Agent").value_or(""), "ZindorStation/1.3");
    EXPECT_EQ(r.method, "GET");
  }
  EXPECT_FALSE(log_->Contains("s3cret"));
}

TEST_F(NetworkSourceTest, DigestWithWrongPasswordFailsWith401) {
  HttpTestServer srv([](const TestRequest& r) { return DigestCamera(r, "admin", "right"); }, Camera());
  auto res = capture::getImage_Network({srv.URL("/snap.jpg"), "admin", "wrong", std::nullopt});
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
    HttpTestServer srv(
        [](const TestRequest& r) {
          if (AuthorizationOf(r).empty() && r.target == "/needs-digest") {
            return Reply(401, {{"WWW-Authenticate", "Digest realm=\"cam\", nonce=\"n\", qop=\"auth\""}}, "");
          }
          return Image();
        },
        Camera());
    std::string path = c.wantAuth == "digest" ? "/needs-digest" : "/snap";
    auto res = capture::getImage_Network({srv.URL(path), c.user, c.pass, c.options});
    ASSERT_TRUE(res.Ok()) << res.ErrorText();
    auto reqs = srv.Requests();
    if (c.wantAuth == "digest") {
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(AuthorizationOf(reqs[1]).rfind("Digest ", 0), 0u);
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(AuthorizationOf(reqs[0]), c.wantAuth);
    }
  }
}

TEST_F(NetworkSourceTest, NotFoundLogsTheBody) {
  HttpTestServer srv([](const TestRequest&) { return Reply(404, {}, "no such snapshot here"); }, Camera());
  auto res = capture::getImage_Network({srv.URL("/missing"), std::nullopt, std::nullopt, std::nullopt});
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

// A camera error page that reflects the request (headers and all) and is large: the log line
// quotes a short excerpt without the password, in either form, and without line breaks.
TEST_F(NetworkSourceTest, ErrorPageIsLoggedAsAMaskedExcerpt) {
  HttpTestServer srv(
      [](const TestRequest& r) {
        std::string page = "<html>Bad request\r\n";
        for (const auto& [k, v] : r.headers) page += k + ": " + v + "\r\n";
        page += "you said cam-pass-77\n</html>" + std::string(2 * 1024 * 1024, '.');
        return Reply(400, {{"Content-Type", "text/html"}}, page);
      },
      Camera());
  auto res = capture::getImage_Network({srv.URL("/snap"), "admin", "cam-pass-77", "ForceBasicAuth"});
  EXPECT_EQ(res.ErrorText(), "Network statusCode 400");
  ASSERT_EQ(srv.RequestCount(), 1u);
  ASSERT_NE(AuthorizationOf(srv.Requests()[0]).find("YWRtaW46Y2FtLXBhc3MtNzc="), std::string::npos);
  auto lines = log_->Lines();
  auto at = std::find(lines.begin(), lines.end(), "Network error, statusCode 400");
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at + 1, lines.end());
  const std::string& body = *(at + 1);
  EXPECT_EQ(body.rfind("<html>Bad request\\r\\n", 0), 0u) << body;
  EXPECT_NE(body.find("Authorization: ***\\r\\n"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with(" bytes)")) << body.substr(body.size() - 40);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("cam-pass-77"), std::string::npos) << line;
    EXPECT_EQ(line.find("YWRtaW46Y2FtLXBhc3MtNzc="), std::string::npos) << line;
    EXPECT_LT(line.size(), 1024u);
  }
}

// The redirected request names the decoded path, or the path as written when the decoded one
// holds control characters (they would break the request line).
TEST_F(NetworkSourceTest, RedirectSendsTheDecodedPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/snap%20shot%2Fx.jpg?res=hi%20q", "/snap shot/x.jpg?res=hi%20q"},
      {"/line%0d%0abreak.jpg?res=hi", "/line%0d%0abreak.jpg?res=hi"},
  };
  for (const auto& [location, target] : cases) {
    HttpTestServer srv(
        [location = location](const TestRequest& r) {
          if (r.target == "/start") return Reply(302, {{"Location", location}}, "");
          return Image("final");
        },
        Camera());
    auto res = capture::getImage_Network({srv.URL("/start"), std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(res.Ok()) << res.ErrorText();
    EXPECT_EQ(capture::ToText(res.payload), "final");
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, target) << location;
  }
}

TEST_F(NetworkSourceTest, RedirectLoopIsBounded) {
  HttpTestServer srv([](const TestRequest&) { return Reply(302, {{"Location", "/again"}}, ""); }, Camera());
  auto res = capture::getImage_Network({srv.URL("/again"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(res.Ok());
  EXPECT_EQ(res.sourceError, "Ignore");
  EXPECT_EQ(srv.Requests().size(), 11u);  // the request and ten redirects
  EXPECT_EQ(srv.ConnectionCount(), 11);    // each answer closed its connection
}

TEST_F(NetworkSourceTest, CredentialsStayWithTheCameraHost) {
  HttpTestServer other([](const TestRequest&) { return Image("elsewhere"); }, Camera());
  HttpTestServer cam(
      [&](const TestRequest& r) {
        if (r.target == "/here") return Reply(302, {{"Location", "/moved"}}, "");
        if (r.target == "/moved") return Reply(302, {{"Location", "http://localhost:" + std::to_string(other.Port()) + "/x"}}, "");
        return Reply(500, {}, "");
      },
      Camera());
  auto res = capture::getImage_Network({cam.URL("/here"), "u", "p", "ForceBasicAuth"});
  ASSERT_TRUE(res.Ok()) << res.ErrorText();
  EXPECT_EQ(capture::ToText(res.payload), "elsewhere");
  auto camReqs = cam.Requests();
  ASSERT_EQ(camReqs.size(), 2u);
  EXPECT_EQ(AuthorizationOf(camReqs[1]), "Basic " + Base64("u:p"));  // same host keeps them
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].Header("Authorization"), std::nullopt);
}

// The camera moves the snapshot to https on another port of the same host: the credentials go
// along (the camera answers 401 without them); a later move to another host name drops them.
TEST_F(NetworkSourceTest, CredentialsFollowTheCameraHostToAnotherSchemeAndPort) {
  HttpTestServer elsewhere([](const TestRequest&) { return Image("elsewhere"); }, Camera());
  HttpTestServer secure(
      [&](const TestRequest& r) {
        if (AuthorizationOf(r) != "Basic " + Base64("u:p")) return Reply(401, {}, "");
        if (r.target == "/snap") return Image("secure");
        return Reply(302, {{"Location", "http://localhost:" + std::to_string(elsewhere.Port()) + "/x"}}, "");
      },
      Camera(/*tls=*/true));
  HttpTestServer plain(
      [&](const TestRequest& r) {
        return Reply(302, {{"Location", secure.BaseURL() + (r.target == "/a" ? "/snap" : "/away")}}, "");
      },
      Camera());
  ASSERT_EQ(secure.BaseURL().rfind("https://127.0.0.1:", 0), 0u);

  auto res = capture::getImage_Network({plain.URL("/a"), "u", "p", "ForceBasicAuth"});
  ASSERT_TRUE(res.Ok()) << res.ErrorText();
  EXPECT_EQ(capture::ToText(res.payload), "secure");
  ASSERT_EQ(secure.Requests().size(), 1u);

  res = capture::getImage_Network({plain.URL("/b"), "u", "p", "ForceBasicAuth"});
  ASSERT_TRUE(res.Ok()) << res.ErrorText();
  EXPECT_EQ(capture::ToText(res.payload), "elsewhere");
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_EQ(elsewhere.Requests()[0].Header("Authorization"), std::nullopt);
}

TEST_F(NetworkSourceTest, ServerThatNeverAnswersEndsAtTheTimeBound) {
  capture::NetworkSnapshotLimits().requestTimeout = std::chrono::milliseconds(700);
  HttpTestServer srv([](const TestRequest&) { return TestResponse::Hang(); }, Camera());
  std::string url = "http://viewer:topsecret@127.0.0.1:" + std::to_string(srv.Port()) + "/snap";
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
    HttpTestServer srv([](const TestRequest&) { return Image(); }, Camera());
    port = srv.Port();
  }
  auto res = capture::getImage_Network({"http://127.0.0.1:" + std::to_string(port) + "/x", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(res.ErrorText(), "Network error, no reply");
  EXPECT_EQ(res.sourceError, "Ignore");
}

TEST_F(NetworkSourceTest, SelfSignedHttpsCameraIsAccepted) {
  HttpTestServer srv([](const TestRequest&) { return Image("over tls"); }, Camera(/*tls=*/true));
  ASSERT_EQ(srv.BaseURL().rfind("https://", 0), 0u);
  auto res = capture::getImage_Network({srv.URL("/snap.jpg"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(res.Ok()) << res.ErrorText();
  EXPECT_EQ(capture::ToText(res.payload), "over tls");
}

TEST_F(NetworkSourceTest, OversizedBodyFails) {
  capture::NetworkSnapshotLimits().maxBodyBytes = 1000;
  HttpTestServer srv([](const TestRequest&) { return Image(std::string(5000, 'x')); }, Camera());
  auto res = capture::getImage_Network({srv.URL("/big"), std::nullopt, std::nullopt, std::nullopt});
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

}  // namespace
