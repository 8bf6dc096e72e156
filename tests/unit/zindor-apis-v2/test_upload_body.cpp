// Frame uploads send the frame from the caller's bytes (not from a second copy): the body on the
// wire, on every try and every resend, is the multipart form around exactly those bytes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"
#include "tutil/clock.hpp"
#include "tutil/timefmt.hpp"
#include "zindor-apis-v2/deviceapi/deviceapi.hpp"
#include "zindor-apis-v2/feedapi/feedapi.hpp"

using namespace zindorapisv2;
using namespace std::chrono_literals;
using testsupport::HttpTestServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

namespace {

// The fake clock begins here, so the run does not depend on the real time of day.
const tutil::Time kStart = tutil::FromCivilUTC(2024, 5, 1, 10, 0, 0);

// Binary frame bytes larger than the transport's and the server's buffers, with NUL, CR/LF and
// boundary-like runs in them.
std::string Frame(size_t n) {
  std::string s(n, '\0');
  // The bytes depend only on the index, so two calls with the same length give identical frames.
  // The empty-frame test relies on that when it builds its expected body separately.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  // The length is passed explicitly because the run contains a NUL, where a plain C string would
  // end. Eight bytes replace eight, so the size stays n as long as n is at least 108; below 100
  // the call throws.
  s.replace(100, 8, "\r\n--\r\n\0x", 8);
  // FF D8 is how a JPEG begins, in keeping with the part's declared content type.
  s[0] = '\xFF';
  s[1] = '\xD8';
  return s;
}

// Gives an empty string when the header is missing or has another form. Callers that need a real
// boundary have to check for that.
std::string Boundary(const TestRequest& r) {
  const std::string prefix = "multipart/form-data; boundary=";
  std::string ct = r.Header("Content-Type").value_or("");
  return ct.rfind(prefix, 0) == 0 ? ct.substr(prefix.size()) : "";
}

std::string FormAround(const std::string& boundary, const std::string& frame) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"frameData\"; filename=\"frameData\"\r\n"
         "Content-Type: image/jpeg\r\n\r\n" +
         frame + "\r\n--" + boundary + "--\r\n";
}

}  // namespace

TEST(UploadBody, PiecewiseReadingGivesTheWholeBody) {
  HttpRequest req;
  req.Body = "HEAD|TAIL";
  // The frame belongs after the five characters of "HEAD|", so FrameAt is the offset in Body where
  // it is spliced in. The whole is 9 + 10000 bytes.
  req.FrameAt = 5;
  std::string frame = Frame(10000);
  req.Frame = frame;
  const std::string whole = "HEAD|" + frame + "TAIL";
  ASSERT_EQ(req.BodySize(), whole.size());
  ASSERT_EQ(req.WholeBody(), whole);
  // The sizes place the reads differently against the seams: 3 ends inside the head, 5 ends
  // exactly where the frame starts, 4096 crosses into the tail, and the last asks for more than
  // there is.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{5}, size_t{4096}, whole.size(), whole.size() + 10}) {
    std::string got;
    std::vector<char> buf(chunk);
    for (size_t at = 0;;) {
      // A read may return fewer bytes than asked for, so the offset moves on by the returned count
      // and only zero ends the loop.
      size_t k = req.ReadBody(at, buf.data(), buf.size());
      if (k == 0) break;
      got.append(buf.data(), k);
      at += k;
    }
    EXPECT_EQ(got, whole) << "chunk " << chunk;
  }
  // Reading from the middle (a rewind to an offset) continues at that byte.
  char c[4];
  // Offset 3 covers the last two bytes of the head and the first two of the frame. All four must
  // come from one call, so a read does not stop at the seam.
  ASSERT_EQ(req.ReadBody(3, c, 4), 4u);
  EXPECT_EQ(std::string(c, 4), whole.substr(3, 4));
  EXPECT_EQ(req.ReadBody(whole.size(), c, 4), 0u);

  // A copy owns its bytes; the original's frame may go away.
  HttpRequest copy = req;
  // Overwrites the bytes the original request refers to. A copy that still pointed at them would
  // now show z.
  frame.assign(frame.size(), 'z');
  EXPECT_TRUE(copy.Frame.empty());
  EXPECT_EQ(copy.Body, whole);
  EXPECT_EQ(copy.WholeBody(), whole);
  HttpRequest assigned;
  // The source is a temporary that is gone after this statement, so the assigned request must hold
  // the bytes itself.
  assigned = HttpRequest(copy);
  EXPECT_EQ(assigned.WholeBody(), whole);
}

TEST(UploadBody, EveryTryAndResendCarriesTheSameForm) {
  tutil::ScopedFakeClock clock{kStart};
  // Over TLS, as the service is reached: the client follows redirects to HTTPS only.
  HttpTestServer srv(HttpTestServer::Options{.tls = true});
  testsupport::ScopedTrust trust(srv);
  const std::string frame = Frame(300 * 1000);
  auto redirect = [](int status) {
    TestResponse r = TestResponse::Status(status);
    r.headers = {{"Location", "/api/v2/frame-set?zdchannel=c"}};
    return r;
  };
  auto feed = [&] {
    auto c = NewFeedAPIClientWithBaseURI(srv.BaseURL());
    c.Authorizer = std::make_shared<StaticTokenProvider>("tok");
    FrameSetParams p;
    p.Zdchannel = "c";
    return c.FrameSet(frame, p, 120s).Ok();
  };
  auto preview = [&] {
    auto c = NewDeviceAPIClientWithBaseURI(srv.BaseURL());
    return c.PreviewSet(frame, "c", "", 120s).Ok();
  };
  struct Case {
    const char* name;
    std::vector<TestResponse> script;
    std::function<bool()> call;
    size_t requests;
    tutil::Duration waited;
  };
  // Waiting tells the two kinds of repetition apart. A failed try costs back-off time, 30 s after
  // one failure and 90 s in total after two, while redirects and the resend on a dropped
  // connection happen within a single try and cost none.
  const Case cases[] = {
      {"accepted at once", {TestResponse::Json(200, "{}")}, feed, 1, 0s},
      {"503 then accepted: the form is sent again after the back-off",
       {TestResponse::Status(503), TestResponse::Json(200, "{}")}, feed, 2, 30s},
      {"two broken answers then accepted",
       {TestResponse::Truncated(), TestResponse::Truncated(), TestResponse::Json(200, "{}")}, feed, 3, 90s},
      {"closed unanswered on a reused connection: the library sends the form again",
       {TestResponse::Drop(), TestResponse::Json(200, "{}")}, feed, 2, 0s},
      {"307 redirect keeps the body", {redirect(307), TestResponse::Json(200, "{}")}, feed, 2, 0s},
      {"308 redirect keeps the body", {redirect(308), TestResponse::Json(200, "{}")}, feed, 2, 0s},
      {"preview after a 503", {TestResponse::Status(503), TestResponse::Status(204)}, preview, 2, 30s},
  };
  for (const Case& c : cases) {
    // An open connection first, so that the next request goes out on a reused one.
    srv.Enqueue(TestResponse::Json(200, "{}"));
    ASSERT_TRUE(NewDeviceAPIClientWithBaseURI(srv.BaseURL()).QueryProvision({}, 60s).Ok()) << c.name;
    // Drops the warm-up request, so that the count below covers only the call under test.
    srv.ClearRequests();
    srv.Enqueue(c.script);
    // The clock adds up waits over all rows, so only the difference belongs to this one.
    const tutil::Duration before = clock->TotalWaited();
    EXPECT_TRUE(c.call()) << c.name;
    EXPECT_EQ(clock->TotalWaited() - before, c.waited) << c.name;
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.name;
    std::set<std::string> boundaries;
    for (const auto& r : reqs) {
      const std::string b = Boundary(r);
      ASSERT_FALSE(b.empty()) << c.name;
      boundaries.insert(b);
      EXPECT_EQ(r.method, "POST") << c.name;
      // Compared as a plain condition so that a mismatch reports a size and does not print 300000
      // binary bytes.
      EXPECT_TRUE(r.body == FormAround(b, frame)) << c.name << ": body of " << r.body.size() << " bytes differs";
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << c.name;
      // With a Content-Length and no Transfer-Encoding, the body goes out with its size known in
      // advance and not in chunks.
      EXPECT_FALSE(r.Header("Transfer-Encoding").has_value()) << c.name;
    }
    // All sends of one call share a boundary, so a retry repeats the same form and does not build
    // a new one.
    EXPECT_EQ(boundaries.size(), 1u) << c.name << ": one form per call";
  }
}

TEST(UploadBody, InspectedRequestKeepsTheWholeForm) {
  HttpTestServer srv;
  srv.Enqueue(TestResponse::Json(200, "{}"));
  std::vector<HttpRequest> seen;
  auto c = NewFeedAPIClientWithBaseURI(srv.BaseURL());
  // Storing the request copies it, and the copy takes the frame's bytes along. That is why it can
  // still be compared after the frame has been overwritten and destroyed.
  c.RequestInspector = [&](const HttpRequest& r) { seen.push_back(r); };
  {
    std::string frame = Frame(70000);
    ASSERT_TRUE(c.FrameSet(frame, FrameSetParams{}, 60s).Ok());
    frame.assign(frame.size(), 'z');  // the caller's bytes change once the call is over
  }
  ASSERT_EQ(seen.size(), 1u);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(seen[0].WholeBody() == reqs[0].body);
  EXPECT_EQ(seen[0].BodySize(), reqs[0].body.size());
}

TEST(UploadBody, EmptyFrameIsAnEmptyFilePartWithTheSameHeaders) {
  HttpTestServer srv;
  srv.SetHandler([](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  auto c = NewFeedAPIClientWithBaseURI(srv.BaseURL());
  c.Authorizer = std::make_shared<StaticTokenProvider>("tok");
  // An empty frame goes out as one contiguous body, any other frame in pieces.
  ASSERT_TRUE(c.FrameSet("", FrameSetParams{}, 60s).Ok());
  ASSERT_TRUE(c.FrameSet(Frame(200000), FrameSetParams{}, 60s).Ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, FormAround(Boundary(reqs[0]), ""));
  EXPECT_EQ(reqs[1].body, FormAround(Boundary(reqs[1]), Frame(200000)));
  auto names = [](const TestRequest& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) out.push_back(k);
    return out;
  };
  // Only names and their order are compared, since values such as the length and the boundary
  // differ between the two requests.
  EXPECT_EQ(names(reqs[0]), names(reqs[1]));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");
}
