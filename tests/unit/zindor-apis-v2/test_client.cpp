#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "support/http_test_server.hpp"
#include "tutil/clock.hpp"
#include "tutil/format.hpp"
#include "tutil/timefmt.hpp"
#include "zindor-apis-v2/deviceapi/deviceapi.hpp"
#include "zindor-apis-v2/feedapi/feedapi.hpp"

using namespace zindorapisv2;
using namespace std::chrono_literals;
using testsupport::HttpTestServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

namespace {

// The Retry-After dates in the retry table are written against this instant, a Wednesday at
// 10:00:00 UTC. Moving it changes the expected waits: "10:00:12 GMT" means 12 s only from here.
const tutil::Time kStart = tutil::FromCivilUTC(2024, 5, 1, 10, 0, 0);

// GoogleTest builds a new fixture object for each TEST_F, so answers left in the queue and
// recorded requests end with their test. Inside a table-driven test the same server and clock
// serve every row, which is why those loops clear or drain state themselves.
class ClientTest : public ::testing::Test {
 protected:
  // Returns a client by value, so a test can change retry settings, inspectors or the base address
  // on its own copy. An empty token leaves Authorizer unset, which is a different state from a
  // provider that holds an empty token.
  DeviceAPIClient Device(std::string token = "tok-1") const {
    auto c = NewDeviceAPIClientWithBaseURI(srv.BaseURL());
    if (!token.empty()) c.Authorizer = std::make_shared<StaticTokenProvider>(token);
    return c;
  }
  FeedAPIClient Feed() const {
    auto c = NewFeedAPIClientWithBaseURI(srv.BaseURL());
    c.Authorizer = std::make_shared<StaticTokenProvider>("tok-1");
    return c;
  }
  // Uses EXPECT because GoogleTest's ASSERT macros return void and cannot be used in a function
  // with a result. With no recorded request it hands back a default TestRequest, since front() on
  // an empty vector is undefined.
  TestRequest Only() const {
    auto r = srv.Requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? TestRequest{} : r.front();
  }

  // Declared before srv, so the fake clock is in place before the server is constructed and is
  // removed only after the server is destroyed.
  tutil::ScopedFakeClock clock{kStart};
  HttpTestServer srv;
};

// Calling rfind with position 0 matches only at the start, so this is a prefix test.
// "multipart/form-data; boundary=ab12" gives "ab12"; another content type gives an empty string,
// which the caller treats as a failure.
std::string BoundaryOf(const std::string& contentType) {
  const std::string prefix = "multipart/form-data; boundary=";
  if (contentType.rfind(prefix, 0) != 0) return "";
  return contentType.substr(prefix.size());
}

}  // namespace

// ------------------------------------------------------------------------- preparing

TEST(ClientURL, JoiningAndQueryForm) {
  // Each row joins a base address, an operation path and query parameters, and compares the entire
  // URL as text. Slash handling, escaping and key order are therefore all fixed by the same
  // comparison.
  struct Case {
    const char* base;
    const char* path;
    pipeline::QueryParams query;
    const char* want;  // nullptr: preparing fails
  };
  // Trailing slashes of the base collapse and a missing leading slash of the path is added, while
  // a base path such as /svc is kept. Query keys of the base are merged with those of the call and
  // sorted by byte value: z=1, a=b+c and m="x y" become a=b+c&m=x+y&z=1, and an upper-case B comes
  // before frameTime. A base without a scheme, or with a bad percent escape, must fail.
  const Case cases[] = {
      {"https://h.example/", "/api/v2/device/ping", {}, "https://h.example/api/v2/device/ping"},
      {"https://h.example///", "/api/v2/device/ping", {}, "https://h.example/api/v2/device/ping"},
      {"https://h.example", "api/v2/feed-get", {}, "https://h.example/api/v2/feed-get"},
      {"http://127.0.0.1:8080/svc/", "/api/v2/feed-get", {{"feedId", ""}},
       "http://127.0.0.1:8080/svc/api/v2/feed-get?feedId="},
      {"https://h.example/?z=1&a=b+c", "/p", {{"m", "x y"}}, "https://h.example/p?a=b+c&m=x+y&z=1"},
      {"https://h.example", "/p", {{"zdchannel", "a/b&c=d"}, {"frameTime", "2024-05-01T10:00:00Z"}, {"B", "\xC3\xA9"}},
       "https://h.example/p?B=%C3%A9&frameTime=2024-05-01T10%3A00%3A00Z&zdchannel=a%2Fb%26c%3Dd"},
      {"h.example/no-scheme", "/p", {}, nullptr},
      {"127.0.0.1:8080", "/p", {}, nullptr},
      {"", "/p", {}, nullptr},
      {"https://h.example/?a=%zz", "/p", {}, nullptr},
  };
  for (const Case& c : cases) {
    auto url = pipeline::BuildURL(c.base, c.path, c.query);
    if (c.want == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.base;
    } else {
      // ASSERT guards the dereference on the next line. GoogleTest evaluates the streamed message
      // only when the check fails, so error() is not touched on a URL that was built.
      ASSERT_TRUE(url.has_value()) << c.base << ": " << url.error().What();
      EXPECT_EQ(*url, c.want) << c.base;
    }
  }
}

TEST_F(ClientTest, BaseAddressWithTrailingSlashGivesOneSlash) {
  srv.Enqueue(TestResponse::Json(200, "{}"));
  auto c = Device();
  c.BaseURI = srv.BaseURL() + "/";
  auto res = c.Ping(DevicePingRequest{}, "", "Notify", std::nullopt, 60s);
  // The message dereferences Err only if the assertion fails, so a successful call without an
  // error object is not a problem here. The same pattern recurs in the tests below.
  ASSERT_TRUE(res.Ok()) << res.Err->Text();
  EXPECT_EQ(Only().path, "/api/v2/device/ping");
}

// Fixes the exact query string of each operation, because key spelling, omission rules and order
// are visible to the service. When an operation gains a parameter, extend its row with every key
// set and check the row with few keys still holds.
TEST_F(ClientTest, QueryKeysPerOperation) {
  srv.SetHandler([](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  struct Case {
    const char* name;
    // Held as a function so that the call is made inside the loop, after the recorded requests are
    // cleared, and not while the table is being built. The lambdas capture jpeg and all by
    // reference, so both must outlive the table.
    std::function<bool()> call;
    const char* method;
    const char* path;
    const char* rawQuery;
  };
  const std::string jpeg = "\xFF\xD8\xFF\xD9";
  FrameSetParams all;
  all.PublicApiKey = "pub";
  all.FeedId = "f 1";
  all.Zdchannel = "ch1";
  all.FrameTime = "2024-05-01T10:00:00Z";
  all.BroadcastKey = "bk";
  all.PrivateApiKey = "prv";
  all.ApiKey = "ak";
  all.QualityRequested = 85;
  all.IntervalRequested = 0.5;
  all.CaptureDeviceManufacturer = "Canon";
  all.CaptureDeviceName = "EOS";
  all.CaptureDeviceType = "DSLR";
  all.CaptureDeviceDescription = "d";
  all.IsHistoricalForced = true;
  // Empty text parameters are left out, with one exception: feed-get sends feedId even when it is
  // empty. The optional ignoreActivity has three states: true, false and unset, and false is still
  // written out. Escaping follows the form style, so "f 1" becomes f+1, a colon becomes %3A and
  // "*" becomes %2A.
  const Case cases[] = {
      {"ping with every key", [&] { return Device().Ping({}, "z1", "Notify", true, 60s).Ok(); }, "POST",
       "/api/v2/device/ping", "ignoreActivity=true&pingType=Notify&zdid=z1"},
      {"ping with empty pingType and ignoreActivity false",
       [&] { return Device().Ping({}, "", "", false, 60s).Ok(); }, "POST", "/api/v2/device/ping",
       "ignoreActivity=false"},
      {"ping with nothing set", [&] { return Device().Ping({}, "", "", std::nullopt, 60s).Ok(); }, "POST",
       "/api/v2/device/ping", ""},
      {"query-provision has no keys", [&] { return Device().QueryProvision({}, 60s).Ok(); }, "POST",
       "/api/v2/device/query-provision", ""},
      {"feed-get keeps an empty feedId", [&] { return Feed().FeedInfoGet("", "", "", "", 60s).Ok(); }, "GET",
       "/api/v2/feed-get", "feedId="},
      {"feed-get with every key", [&] { return Feed().FeedInfoGet("f1", "Full", "*", "k", 60s).Ok(); }, "GET",
       "/api/v2/feed-get", "accessKey=k&feedId=f1&feedInfoType=Full&offlineCaptureRequestIfNotMatchingETag=%2A"},
      {"preview-set", [&] { return Device().PreviewSet(jpeg, "ch 1", "2024-05-01T10:00:00Z", 60s).Ok(); }, "POST",
       "/api/v2/device/preview-set", "frameTime=2024-05-01T10%3A00%3A00Z&zdchannel=ch+1"},
      {"preview-set without channel", [&] { return Device().PreviewSet(jpeg, "", "t", 60s).Ok(); }, "POST",
       "/api/v2/device/preview-set", "frameTime=t"},
      {"frame-set with every key in byte order", [&] { return Feed().FrameSet(jpeg, all, 60s).Ok(); }, "POST",
       "/api/v2/frame-set",
       "apiKey=ak&broadcastKey=bk&feedId=f+1&frameSetControlOptions.PayloadOptions_IsHistoricalForced=true"
       "&frameSetControlOptions.captureDevice_Description=d&frameSetControlOptions.captureDevice_Manufacturer=Canon"
       "&frameSetControlOptions.captureDevice_Name=EOS&frameSetControlOptions.captureDevice_Type=DSLR"
       "&frameSetControlOptions.interval_Requested=0.5&frameSetControlOptions.quality_Requested=85"
       "&frameTime=2024-05-01T10%3A00%3A00Z&privateApiKey=prv&publicApiKey=pub&zdchannel=ch1"},
      {"frame-set with only the channel",
       [&] {
         FrameSetParams p;
         p.Zdchannel = "1";
         return Feed().FrameSet(jpeg, p, 60s).Ok();
       },
       "POST", "/api/v2/frame-set", "zdchannel=1"},
  };
  for (const Case& c : cases) {
    // Drops the requests of the row before, so that r[0] below belongs to this call and the size
    // check also catches an unexpected retry.
    srv.ClearRequests();
    EXPECT_TRUE(c.call()) << c.name;
    auto r = srv.Requests();
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].method, c.method) << c.name;
    EXPECT_EQ(r[0].path, c.path) << c.name;
    EXPECT_EQ(r[0].rawQuery, c.rawQuery) << c.name;
  }
}

TEST_F(ClientTest, JsonRequestHeadersAndBody) {
  srv.Enqueue(TestResponse::Json(200, "{}"));
  DevicePingRequest req;
  req.ClientInfo.emplace().Name = "zrzsnx";
  // Properties is itself JSON text carried inside a JSON string, hence the escaped quotes in the
  // expected body. The member given as nullopt is omitted, while the one that is present is
  // written even though it is empty.
  req.HostDeviceInfo.emplace().Properties = EncodeJSON(HostDeviceInfoProperties{std::nullopt, ""});
  auto res = Device("tok-1").Ping(req, "", "Notify", std::nullopt, 60s);
  ASSERT_TRUE(res.Ok()) << res.Err->Text();
  TestRequest r = Only();
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  std::string ua = r.Header("User-Agent").value_or("");
  EXPECT_TRUE(ua.ends_with(" zindorapisv2/v2")) << ua;
  // Requires something ahead of the library suffix: the ends_with check alone would accept a
  // User-Agent made of the suffix only.
  EXPECT_GT(ua.size(), std::string(" zindorapisv2/v2").size()) << "product tokens come first";
  EXPECT_EQ(r.body, R"({"ClientInfo":{"Name":"zrzsnx"},"HostDeviceInfo":{"Properties":"{\"DeviceInitError\":\"\"}"}})");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

// Separates three states: no provider, a provider with an empty token, and a provider with a
// token. The header is present as soon as a provider is set, whatever the token holds. The request
// inspector has to see the final headers, so its copies are checked first and then the first and
// last are compared with what the server received.
TEST_F(ClientTest, AuthorizationHeaderForEachAuthorizerState) {
  srv.SetHandler([](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  std::vector<HttpRequest> seen;
  auto inspect = [&](const HttpRequest& r) { seen.push_back(r); };
  DeviceAPIClient none = Device("");
  none.RequestInspector = inspect;
  DeviceAPIClient empty = Device("");
  empty.Authorizer = std::make_shared<StaticTokenProvider>("");
  empty.RequestInspector = inspect;
  DeviceAPIClient custom = Device("abc");
  custom.UserAgent = "agent/1";
  custom.RequestInspector = inspect;
  ASSERT_TRUE(none.QueryProvision({}, 60s).Ok());
  ASSERT_TRUE(empty.QueryProvision({}, 60s).Ok());
  ASSERT_TRUE(custom.QueryProvision({}, 60s).Ok());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].Header("Authorization").has_value());
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer ");
  EXPECT_EQ(seen[2].Header("Authorization"), "Bearer abc");
  EXPECT_EQ(seen[2].Header("User-Agent"), "agent/1");
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].Header("Authorization").has_value());
  EXPECT_EQ(got[2].Header("Authorization"), "Bearer abc");
}

TEST_F(ClientTest, MultipartBodyOfPreviewAndFrame) {
  srv.SetHandler([](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  // Binary JPEG-like bytes including NUL and CRLF.
  const std::string jpeg("\xFF\xD8\x00\r\n--x\r\n\xFF\xD9", 11);
  ASSERT_TRUE(Device().PreviewSet(jpeg, "", "t", 60s).Ok());
  FrameSetParams p;
  p.Zdchannel = "c";
  ASSERT_TRUE(Feed().FrameSet(jpeg, p, 60s).Ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> boundaries;
  for (const auto& r : reqs) {
    std::string b = BoundaryOf(r.Header("Content-Type").value_or(""));
    ASSERT_FALSE(b.empty()) << r.Header("Content-Type").value_or("");
    boundaries.insert(b);
    // The whole body is rebuilt byte for byte from the boundary the request announced. The payload
    // contains a NUL, line breaks and a line starting with two dashes, so a body built through C
    // strings, or one that alters line ends, would differ here or in the Content-Length check.
    std::string want = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"frameData\"; filename=\"frameData\"\r\n"
                       "Content-Type: image/jpeg\r\n\r\n" +
                       jpeg + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  }
  EXPECT_EQ(boundaries.size(), 2u) << "each form gets its own random boundary";
}

TEST(ClientMultipart, NamesAreEscaped) {
  std::string boundary;
  std::string head = pipeline::BuildMultipartAround("a\"b", "c\\d", "image/jpeg", boundary).head;
  // After C++ unescaping the text searched for is name="a\"b"; filename="c\\d". The quote and the
  // backslash each get a backslash in front, so neither can end the quoted value early.
  EXPECT_NE(head.find("name=\"a\\\"b\"; filename=\"c\\\\d\""), std::string::npos) << head;
}

// ---------------------------------------------------------------------------- retry

TEST_F(ClientTest, RetryAndBackOff) {
  // One row is a scripted series of answers together with the deadline of the call and the outcome
  // expected from it. The request count shows how many tries were made, and the waited time shows
  // which schedule was used, so a wrong delay is caught even when the final result is right.
  struct Case {
    const char* name;
    std::vector<TestResponse> script;
    tutil::Duration deadline;
    bool ok;
    int status;       // of the result's Response and the error
    size_t requests;  // received by the server
    // Time spent waiting between tries as counted by the fake clock; a row with 210s does not take
    // that long to run.
    tutil::Duration waited;
    const char* errText;  // exact text of the error (nullptr: not checked)
  };
  // Builds an answer with a Retry-After header, whose value may be a number of seconds or an HTTP
  // date.
  auto ra = [](int status, const char* value) {
    TestResponse r = TestResponse::Status(status);
    r.headers = {{"Retry-After", value}};
    return r;
  };
  auto ok = [] { return TestResponse::Json(200, "{}"); };
  auto st = [](int s) { return TestResponse::Status(s); };
  // The default schedule is 30 s, 60 s, 120 s, giving four tries and 210 s in total. A Retry-After
  // replaces one wait but still counts as a step: after a 5 s wait the next back-off is 60 s, so
  // the total is 65 s. With a 60 s deadline the first wait takes 30 s and the second is cut after
  // another 30 s, leaving two requests and a sending failure that keeps status 500. Zero or past
  // Retry-After values fall back to the schedule.
  const Case cases[] = {
      {"503 then 200 waits the first back-off", {st(503), ok()}, 60s, true, 200, 2, 30s, nullptr},
      {"Retry-After seconds replaces the back-off", {ra(503, "5"), ok()}, 60s, true, 200, 2, 5s, nullptr},
      {"Retry-After HTTP date", {ra(503, "Wed, 01 May 2024 10:00:12 GMT"), ok()}, 60s, true, 200, 2, 12s, nullptr},
      {"Retry-After date in the past uses the back-off",
       {ra(503, "Wed, 01 May 2024 09:00:00 GMT"), ok()}, 60s, true, 200, 2, 30s, nullptr},
      {"Retry-After zero uses the back-off", {ra(429, "0"), ok()}, 60s, true, 200, 2, 30s, nullptr},
      {"back-off counts every wait", {ra(503, "5"), st(503), ok()}, 300s, true, 200, 3, 65s, nullptr},
      {"each retryable status", {st(429), st(502), st(504), ok()}, 600s, true, 200, 4, 210s, nullptr},
      {"408 is retried", {st(408), ok()}, 60s, true, 200, 2, 30s, nullptr},
      {"broken answer is retried", {TestResponse::Truncated(), ok()}, 60s, true, 200, 2, 30s, nullptr},
      {"four 500s end as an answering failure",
       {st(500), st(500), st(500), st(500)}, 600s, false, 500, 4, 210s,
       "zindorapisv2.DeviceAPIClient#Ping: Failure responding to request: StatusCode=500 -- Original Error: "
       "service returned an error. Status=500 Code=\"Unknown\" Message=\"Unknown service error\""},
      {"a 60 s deadline interrupts the second wait",
       {st(500), st(500), st(500), st(500)}, 60s, false, 500, 2, 60s,
       "zindorapisv2.DeviceAPIClient#Ping: Failure sending request: StatusCode=500 -- Original Error: "
       "context deadline exceeded"},
      {"four broken answers end as a sending failure with status 0",
       {TestResponse::Truncated(), TestResponse::Truncated(), TestResponse::Truncated(), TestResponse::Truncated()},
       600s, false, 0, 4,
       210s, nullptr},
      {"401 is not retried", {TestResponse::Json(401, R"({"error":{"code":"Unauthorized","message":"bad token"}})")},
       600s, false, 401, 1, 0s,
       "zindorapisv2.DeviceAPIClient#Ping: Failure responding to request: StatusCode=401 -- Original Error: "
       "service returned an error. Status=401 Code=\"Unauthorized\" Message=\"bad token\""},
      {"410 is not retried", {st(410)}, 600s, false, 410, 1, 0s, nullptr},
      // A wait the service asks for that the deadline would cut short is not made.
      {"Retry-After beyond the deadline ends at once with the answer", {ra(503, "120"), ok()}, 30s, false, 503, 1, 0s,
       "zindorapisv2.DeviceAPIClient#Ping: Failure responding to request: StatusCode=503 -- Original Error: "
       "service returned an error. Status=503 Code=\"Unknown\" Message=\"Unknown service error\""},
      {"Retry-After date beyond the deadline ends at once",
       {ra(503, "Wed, 01 May 2024 11:00:00 GMT"), ok()}, 60s, false, 503, 1, 0s, nullptr},
  };
  for (const Case& c : cases) {
    srv.ClearRequests();
    srv.Enqueue(c.script);
    clock->Set(kStart);  // the Retry-After dates are relative to it
    // TotalWaited keeps adding up over the rows, so each row is measured as a difference from this
    // value.
    tutil::Duration before = clock->TotalWaited();
    auto res = Device().Ping({}, "", "Notify", std::nullopt, c.deadline);
    EXPECT_EQ(res.Ok(), c.ok) << c.name << (res.Err ? ": " + res.Err->Text() : "");
    EXPECT_EQ(srv.RequestCount(), c.requests) << c.name;
    EXPECT_EQ(clock->TotalWaited() - before, c.waited) << c.name;
    // Status 0 in a row means that no complete answer arrived, so the result must hold no Response
    // at all, not one with a zero status.
    if (c.status != 0) {
      ASSERT_TRUE(res.Result.Response.has_value()) << c.name;
      EXPECT_EQ(res.Result.Response->StatusCode, c.status) << c.name;
    } else {
      EXPECT_FALSE(res.Result.Response.has_value()) << c.name;
    }
    if (!c.ok) {
      ASSERT_TRUE(res.Err.has_value()) << c.name;
      EXPECT_EQ(res.Err->StatusCode, c.status) << c.name;
      if (c.errText != nullptr) {
        EXPECT_EQ(res.Err->Text(), c.errText) << c.name;
      }
    }
    // Answers the deadline left unused must not reach the next case.
    for (size_t i = srv.RequestCount(); i < c.script.size(); i++) {
      // Zero retries make each pass exactly one exchange, so it uses up one queued answer even
      // when that answer is a retryable status. The loop's start value is read once: a row with
      // four scripted answers and two requests runs two passes, although these requests raise the
      // count too.
      auto drain = NewDeviceAPIClientWithBaseURI(srv.BaseURL());
      drain.RetryAttempts = 0;
      (void)drain.QueryProvision({}, 60s);
    }
  }
}

TEST_F(ClientTest, RetryAfterBeyondTheTimeRangeIsNeverCutShort) {
  // A wait too long for a Duration must not wrap into a negative one that skips the back-off:
  // the next try never comes before the deadline ends the call.
  const char* values[] = {"9999999999", "999999999999", "Fri, 01 Jan 9999 00:00:00 GMT"};
  // The first value is about 1e19 ns, beyond the 9.22e18 that a signed 64-bit nanosecond count can
  // hold; the second is a hundred times larger, and the third reaches a huge span by way of a
  // date. Each must behave like any wait beyond the 60 s deadline: the call fails after one
  // request and the queued 200 is not fetched.
  for (const char* value : values) {
    SCOPED_TRACE(value);
    srv.ClearRequests();
    TestResponse busy = TestResponse::Status(503);
    busy.headers = {{"Retry-After", value}};
    srv.Enqueue({busy, TestResponse::Json(200, "{}")});
    clock->Set(kStart);
    auto res = Device().Ping({}, "", "Notify", std::nullopt, 60s);
    EXPECT_FALSE(res.Ok());
    EXPECT_EQ(srv.RequestCount(), 1u);
    // The answer the deadline left unused must not reach the next value.
    auto drain = NewDeviceAPIClientWithBaseURI(srv.BaseURL());
    drain.RetryAttempts = 0;
    (void)drain.QueryProvision({}, 60s);
  }
}

TEST_F(ClientTest, DeadlineErrorIsMarkedAndSendingFailureWithoutAnswerHasStatusZero) {
  srv.Enqueue({TestResponse::Truncated(), TestResponse::Truncated()});
  auto res = Feed().FrameSet("x", FrameSetParams{}, 40s);
  ASSERT_TRUE(res.Err.has_value());
  EXPECT_TRUE(res.Err->Is(CallErrc::deadline_exceeded));
  EXPECT_EQ(res.Err->Message, kFailureSending);
  EXPECT_EQ(res.Err->StatusCode, 0);
  EXPECT_FALSE(res.Result.Response.has_value());
  EXPECT_EQ(res.Err->Text(),
            "zindorapisv2.FeedAPIClient#FrameSet: Failure sending request: StatusCode=0 -- Original Error: "
            "context deadline exceeded");
}

TEST_F(ClientTest, StopSignalEndsTheCallBeforeAndDuringWaits) {
  auto stop = tutil::NewStopSignal();
  stop->Fire();
  auto res = Device().Ping({}, "", "Notify", std::nullopt, 60s, stop.get());
  ASSERT_TRUE(res.Err.has_value());
  EXPECT_TRUE(res.Err->Is(CallErrc::canceled));
  EXPECT_EQ(srv.RequestCount(), 0u);
  EXPECT_EQ(res.Err->Text(),
            "zindorapisv2.DeviceAPIClient#Ping: Failure sending request: StatusCode=0 -- Original Error: "
            "context canceled");

  // Fired while the client waits between tries: the 503 stays the last answer.
  auto stop2 = tutil::NewStopSignal();
  srv.Enqueue({TestResponse::Status(503), TestResponse::Json(200, "{}")});
  DeviceAPIClient c = Device();
  c.ResponseInspector = [&](const HttpAnswer&) { stop2->Fire(); };
  auto res2 = c.Ping({}, "", "Notify", std::nullopt, 600s, stop2.get());
  ASSERT_TRUE(res2.Err.has_value());
  EXPECT_TRUE(res2.Err->Is(CallErrc::canceled));
  EXPECT_EQ(res2.Err->StatusCode, 503);
  EXPECT_EQ(srv.RequestCount(), 1u);
}

TEST_F(ClientTest, RetrySettingsOfTheClient) {
  // One answer more than the two tries allowed by RetryAttempts = 1, so a surplus retry would also
  // meet a 503 and show up in the request count.
  srv.Enqueue({TestResponse::Status(503), TestResponse::Status(503), TestResponse::Status(503)});
  DeviceAPIClient c = Device();
  c.RetryAttempts = 1;
  // RetryAttempts counts tries after the first one, and a duration of 1500ms must lead to a wait
  // of exactly 1 s.
  c.RetryDuration = 1500ms;
  auto res = c.QueryProvision({}, kNoDeadline);
  ASSERT_TRUE(res.Err.has_value());
  EXPECT_EQ(res.Err->StatusCode, 503);
  EXPECT_EQ(srv.RequestCount(), 2u);
  EXPECT_EQ(clock->TotalWaited(), 1s) << "back-off is cut to whole seconds";
}

TEST_F(ClientTest, RealDeadlineBoundsAnExchangeInFlight) {
  TestResponse slow = TestResponse::Json(200, "{}");
  slow.delay = 3000ms;
  srv.Enqueue(slow);
  auto res = Device().Ping({}, "", "Notify", std::nullopt, 300ms);
  ASSERT_TRUE(res.Err.has_value());
  EXPECT_TRUE(res.Err->Is(CallErrc::deadline_exceeded)) << res.Err->Text();
  EXPECT_EQ(res.Err->Message, kFailureSending);
  EXPECT_EQ(srv.RequestCount(), 1u) << "the deadline ends the call: no retry";
}

// --------------------------------------------------------------------------- answers

TEST_F(ClientTest, AnswerBodies) {
  // Runs 200 answers with differing bodies through one operation. The HTTP response must be
  // available in every row, even when decoding fails, so that callers can still see the status and
  // the headers.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::optional<std::string> feedId;
  };
  // A body that is empty, or holds only a byte order mark and blanks, counts as success with no
  // fields set. A wrongly typed field makes the call fail but does not discard what was decoded:
  // f3 keeps its Id although FeedState is a number.
  const Case cases[] = {
      {"empty body", "", true, std::nullopt},
      {"byte order mark and blanks only", "\xEF\xBB\xBF  \r\n\t ", true, std::nullopt},
      {"blanks only", "\n\n", true, std::nullopt},
      {"byte order mark before JSON", "\xEF\xBB\xBF{\"Feed\":{\"Id\":\"f1\"}}", true, "f1"},
      {"JSON", "{\"Feed\":{\"Id\":\"f2\",\"FeedState\":\"Capture\"}}", true, "f2"},
      {"partly decodable JSON", "{\"Feed\":{\"Id\":\"f3\",\"FeedState\":7}}", false, "f3"},
      {"not JSON", "<html>", false, std::nullopt},
  };
  for (const Case& c : cases) {
    srv.Enqueue(TestResponse::Json(200, c.body));
    auto res = Feed().FeedInfoGet("f", "", "", "", 60s);
    EXPECT_EQ(res.Ok(), c.ok) << c.name << (res.Err ? ": " + res.Err->Text() : "");
    ASSERT_TRUE(res.Result.Response.has_value()) << c.name;
    EXPECT_EQ(res.Result.Response->StatusCode, 200) << c.name;
    // The lower-case name also checks that header lookup ignores case.
    EXPECT_EQ(res.Result.Response->Header("content-type"), "application/json; charset=utf-8") << c.name;
    if (c.feedId) {
      ASSERT_TRUE(res.Result.Feed.has_value()) << c.name;
      EXPECT_EQ(res.Result.Feed->ID, c.feedId) << c.name;
    } else {
      EXPECT_FALSE(res.Result.Feed.has_value()) << c.name;
    }
    if (!c.ok) {
      ASSERT_TRUE(res.Err.has_value()) << c.name;
      EXPECT_EQ(res.Err->Message, kFailureResponding) << c.name;
      EXPECT_EQ(res.Err->StatusCode, 200) << c.name;
      std::string text = res.Err->Text();
      std::string head =
          "zindorapisv2.FeedAPIClient#FeedInfoGet: Failure responding to request: StatusCode=200 -- Original Error: "
          "Error occurred unmarshalling JSON - Error = '";
      EXPECT_EQ(text.rfind(head, 0), 0u) << text;
      // These bodies are short, without line breaks or credentials, so the error is expected to
      // quote them unchanged. Long or sensitive bodies follow other rules, tested further down.
      EXPECT_TRUE(text.ends_with("' JSON = '" + c.body + "'")) << text;
    }
  }
}

// Which statuses count as success is decided per operation: preview-set takes a 204, while the
// same 204 is a responding failure for frame-set. The response is kept in that failure too.
TEST_F(ClientTest, AcceptedStatusesPerOperation) {
  srv.Enqueue(TestResponse::Status(204));
  auto prev = Device().PreviewSet("x", "", "t", 60s);
  EXPECT_TRUE(prev.Ok()) << prev.Err->Text();
  EXPECT_EQ(prev.Result.StatusCode, 204);

  srv.Enqueue(TestResponse::Status(204));
  auto frame = Feed().FrameSet("x", FrameSetParams{}, 60s);
  ASSERT_FALSE(frame.Ok());
  EXPECT_EQ(frame.Err->StatusCode, 204);
  EXPECT_EQ(frame.Err->Message, kFailureResponding);
  ASSERT_TRUE(frame.Result.Response.has_value());
  EXPECT_EQ(frame.Result.Response->StatusCode, 204);

  srv.Enqueue(TestResponse::Json(200, R"({"WasAccepted":false,"RejectReason":"Duplicate"})"));
  // A frame the service rejects is still a successful call. Callers have to look at WasAccepted
  // and RejectReason, because Ok() speaks only for the exchange.
  auto rej = Feed().FrameSet("x", FrameSetParams{}, 60s);
  ASSERT_TRUE(rej.Ok());
  EXPECT_EQ(rej.Result.RejectReason, "Duplicate");
  EXPECT_EQ(rej.Result.WasAccepted, false);
}

TEST_F(ClientTest, ServiceErrorBodies) {
  struct Case {
    const char* name;
    TestResponse resp;
    std::optional<std::string> code;  // nullopt: the body cannot be decoded
    std::string message;
  };
  auto with = [](int status, const char* ct, std::string body) {
    TestResponse r = TestResponse::Status(status);
    r.headers = {{"Content-Type", ct}};
    r.body = std::move(body);
    return r;
  };
  // The body is decoded by its Content-Type, as JSON or XML, with entities such as &amp; resolved.
  // A body that decodes but carries no error, and an empty body, give the "Unknown" pair; a body
  // that cannot be decoded gives no Service at all. The statuses used are not retried, so one
  // queued answer per row is enough.
  const Case cases[] = {
      {"JSON error member", with(403, "application/json", R"({"error":{"code":"Forbidden","message":"no"}})"),
       "Forbidden", "no"},
      {"JSON without error member", with(400, "application/json", R"({"detail":"x"})"), "Unknown",
       "Unknown service error"},
      {"XML error", with(403, "application/xml", "<Error><Code>Denied</Code><Message>No &amp; way</Message></Error>"),
       "Denied", "No & way"},
      {"XML without code", with(400, "text/xml; charset=utf-8", "<Oops/>"), "Unknown", "Unknown service error"},
      {"undecodable body", with(400, "text/plain", "oops"), std::nullopt, ""},
      {"empty body", with(404, "text/plain", ""), "Unknown", "Unknown service error"},
  };
  for (const Case& c : cases) {
    srv.Enqueue(c.resp);
    auto res = Device().QueryProvision({}, 60s);
    ASSERT_TRUE(res.Err.has_value()) << c.name;
    EXPECT_EQ(res.Err->StatusCode, c.resp.status) << c.name;
    EXPECT_EQ(res.Err->Message, kFailureResponding) << c.name;
    // The body is kept raw next to the decoded error, whether or not decoding worked.
    EXPECT_EQ(res.Err->ServiceBody, c.resp.body) << c.name;
    if (c.code) {
      ASSERT_TRUE(res.Err->Service.has_value()) << c.name;
      EXPECT_EQ(res.Err->Service->Code, *c.code) << c.name;
      EXPECT_EQ(res.Err->Service->Message, c.message) << c.name;
    } else {
      EXPECT_FALSE(res.Err->Service.has_value()) << c.name;
      // The quoted text is that of the single undecodable row; another row without a code needs
      // its own expected excerpt.
      EXPECT_NE(res.Err->Text().find("cannot be parsed: \"oops\""), std::string::npos) << res.Err->Text();
    }
  }
}

// Error texts end up in log lines: what they quote of an answer body is a short excerpt with the
// credentials masked and line breaks escaped; a decoder error names the field or the position.
TEST_F(ClientTest, ErrorTextsQuoteOnlyMaskedBoundedExcerpts) {
  // Every value is searched for in every error text, so a credential added to one of the bodies
  // below must be added here as well, or a leak of it goes unnoticed.
  const std::vector<std::string> secrets = {"adm-secret-1", "cam-secret-2", "tok-secret-3", "pw-secret-4"};
  // The outermost brace is left open on purpose for the rows: some append a State member and the
  // closing brace, others leave the text broken. Its length enters the byte counts expected below.
  const std::string config =
      R"({"Device":{"Config":{"Device":{"AdminPassword":"adm-secret-1"},)"
      R"("Cameras":[{"SourceConfig":{"Network_Password":"cam-secret-2"}}]}},"zdToken":"tok-secret-3")";
  auto with = [](int status, const char* ct, std::string body) {
    TestResponse r = TestResponse::Status(status);
    r.headers = {{"Content-Type", ct}};
    r.body = std::move(body);
    return r;
  };
  // 15 MiB stays under the 16 MiB answer limit, so these bodies reach the decoder and the excerpt
  // code instead of being refused for their size. The expected counts add up as 154 bytes of
  // config plus 15,728,640 blanks, which is 15,728,794, and 11 more for the State member, which is
  // 15,728,805.
  const std::string padding(15 * 1024 * 1024, ' ');
  struct Case {
    const char* name;
    TestResponse resp;
    std::string mustHave;
  };
  // Masking has to hold for text that does not parse as well: one row breaks off in the middle of
  // the token value, before its closing quote. The expected texts are raw strings, so the \n in
  // them is a backslash and an n, the escaped form, and not a real line break.
  const Case cases[] = {
      {"200 with a field of the wrong kind", TestResponse::Json(200, config + R"(,"State":5})"),
       R"(Error = 'JSON key "State": expected text, got an integer' JSON = '{"Device":{"Config":{"Device":{"AdminPassword":"***"})"},
      {"200 broken off inside the token", TestResponse::Json(200, R"({"x":1,"zdToken":"tok-secret-3)"), "parse error at line 1"},
      {"200 with a forged line", TestResponse::Json(200, config + ",\n2026/12/19 03:15:51 zsw, forged\n"), R"("***",\n2026/12/19)"},
      {"200 of 15 MB", TestResponse::Json(200, config + padding + R"(,"State":5})"), "... (15728805 bytes)'"},
      {"undecodable error body of 15 MB", with(400, "text/plain", config + padding), "... (15728794 bytes)"},
      {"error member with a line break and a password",
       with(403, "application/json", R"({"error":{"code":"Forbidden","message":"no\nforged","password":"pw-secret-4"}})"),
       R"(Message="no\nforged" Details={"password":"***"})"},
  };
  for (const Case& c : cases) {
    srv.Enqueue(c.resp);
    auto res = Device().Ping({}, "", "Notify", std::nullopt, 60s);
    ASSERT_TRUE(res.Err.has_value()) << c.name;
    const std::string text = res.Err->Text();
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": " << s << " in " << text;
    // A real line break would let a body start what looks like a separate log entry, as the row
    // with a forged line attempts.
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.name << ": " << text;
    EXPECT_LT(text.size(), 4096u) << c.name;
    EXPECT_NE(text.find(c.mustHave), std::string::npos) << c.name << ": " << text.substr(0, 4096);
  }
}

// A base address that cannot be used must be reported as a preparing failure with status 0 before
// anything goes out. The address names no scheme, and the count at the end confirms that the
// server saw no request.
TEST_F(ClientTest, PreparingFailureSendsNothing) {
  auto c = Device();
  c.BaseURI = "api.example/no-scheme";
  auto res = c.QueryProvision({}, 60s);
  ASSERT_TRUE(res.Err.has_value());
  EXPECT_EQ(res.Err->StatusCode, 0);
  EXPECT_EQ(res.Err->Text().rfind(
                "zindorapisv2.DeviceAPIClient#QueryProvision: Failure preparing request: StatusCode=0 -- Original "
                "Error: no scheme detected in the URL",
                0),
            0u)
      << res.Err->Text();
  EXPECT_EQ(srv.RequestCount(), 0u);
}

// Every way a call fails has its kind, and the kind survives the error's hand-over as a
// tutil::Error (what the driver keeps and passes on).
TEST_F(ClientTest, EachFailureHasItsKindAndAsErrorKeepsIt) {
  struct Case {
    const char* name;
    std::vector<TestResponse> answers;
    std::function<DeviceAPIClient(DeviceAPIClient)> adjust;
    tutil::Duration deadline;
    bool stopped;
    CallErrc want;
    std::string_view message;
  };
  auto same = [](DeviceAPIClient c) { return c; };
  auto noRetry = [](DeviceAPIClient c) {
    c.RetryAttempts = 0;
    return c;
  };
  auto noScheme = [](DeviceAPIClient c) {
    c.BaseURI = "api.example/no-scheme";
    return c;
  };
  const Case cases[] = {
      {"base address without scheme", {}, noScheme, 60s, false, CallErrc::preparing, kFailurePreparing},
      {"connection cut",
       {TestResponse::Truncated()},
       noRetry,
       kNoDeadline,
       false,
       CallErrc::transport,
       kFailureSending},
      {"deadline over the back-off",
       {TestResponse::Truncated(), TestResponse::Truncated()},
       same,
       40s,
       false,
       CallErrc::deadline_exceeded,
       kFailureSending},
      {"stopped before sending", {}, same, 60s, true, CallErrc::canceled, kFailureSending},
      {"status not accepted", {TestResponse::Status(404)}, same, 60s, false, CallErrc::rejected, kFailureResponding},
      {"accepted answer that is not JSON",
       {TestResponse::Json(200, "{\"ProvisionState\": [")},
       same,
       60s,
       false,
       CallErrc::bad_answer,
       kFailureResponding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Enqueue(c.answers);
    auto stop = tutil::NewStopSignal();
    if (c.stopped) stop->Fire();
    auto res = c.adjust(Device()).QueryProvision({}, c.deadline, stop.get());
    ASSERT_TRUE(res.Err.has_value());
    EXPECT_EQ(res.Err->Message, c.message);
    EXPECT_TRUE(res.Err->Is(c.want)) << res.Err->Code.message();
    const tutil::Error asError = res.Err->AsError();
    EXPECT_EQ(asError.What(), res.Err->Text());
    EXPECT_TRUE(asError.Has(c.want)) << asError.code.message();
    EXPECT_EQ(asError.code.category().name(), std::string("zindorapisv2"));
  }
}

// Without a wrapped error the text ends after the status, with no "Original Error" part. The
// Sprintf check makes sure that %v prints the same text as Text(), which matters to code that logs
// the error object directly.
TEST(ClientErrors, DetailedErrorTextWithoutWrappedError) {
  DetailedError e;
  e.PackageType = "zindorapisv2.FeedAPIClient";
  e.Method = "FeedInfoGet";
  e.Message = std::string(kFailureSending);
  e.StatusCode = 0;
  EXPECT_EQ(e.Text(), "zindorapisv2.FeedAPIClient#FeedInfoGet: Failure sending request: StatusCode=0");
  EXPECT_EQ(tutil::Sprintf("SC: %d, %v", e.StatusCode, e), "SC: 0, " + e.Text());
}

TEST_F(ClientTest, AnswerLargerThanTheLimitIsRefused) {
  // One byte over the limit. The body is all blanks, which would otherwise be accepted as an empty
  // answer, so the failure can come only from the size check.
  srv.Enqueue(TestResponse::Json(200, std::string(kMaxAnswerBytes + 1, ' ')));
  auto res = Feed().FeedInfoGet("f", "", "", "", 60s);
  ASSERT_TRUE(res.Err.has_value());
  EXPECT_EQ(res.Err->Message, kFailureResponding);
  EXPECT_EQ(res.Err->StatusCode, 200);
  EXPECT_NE(res.Err->Text().find("larger than 16 MiB"), std::string::npos) << res.Err->Text();
  // The refusal is final: asking again would fetch the same oversized body.
  EXPECT_EQ(srv.RequestCount(), 1u);
}

// ------------------------------------------------------------------------- transport

TEST_F(ClientTest, CookiesAndConnectionsAreSharedAcrossClients) {
  srv.SetHandler([](const TestRequest& r) {
    TestResponse resp = TestResponse::Json(200, "{}");
    // The cookie is set only for a request that arrives without one. The later requests can
    // therefore carry it only if a shared store kept it, and since Device() and Feed() build a new
    // client for each call, that store cannot belong to a client object.
    if (!r.Header("Cookie")) resp.headers.emplace_back("Set-Cookie", "sid=abc123; Path=/");
    return resp;
  });
  ASSERT_TRUE(Device().Ping({}, "", "Notify", std::nullopt, 60s).Ok());
  ASSERT_TRUE(Feed().FeedInfoGet("f", "", "", "", 60s).Ok());
  ASSERT_TRUE(Device().QueryProvision({}, 60s).Ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].Header("Cookie").has_value());
  EXPECT_EQ(reqs[1].Header("Cookie"), "sid=abc123");
  EXPECT_EQ(reqs[2].Header("Cookie"), "sid=abc123");
  EXPECT_EQ(srv.ConnectionCount(), 1) << "one kept-alive connection serves every client";
}

// The transport keeps its curl handles from one request to the next: nothing of one request
// (method, body, headers, authorisation, a failure) may reach the one after it.
TEST_F(ClientTest, KeptHandlesCarryNothingOverFromTheRequestBefore) {
  srv.SetHandler([](const TestRequest&) { return TestResponse::Json(200, "{}"); });
  // The explicit length is needed because the data contains a NUL, at which construction from a
  // plain literal would stop.
  const std::string jpeg("\xFF\xD8\x00\r\n\xFF\xD9", 7);
  FrameSetParams p;
  p.Zdchannel = "c";
  // Started and stopped again only to obtain an address that was valid a moment ago and where
  // nothing listens now, which gives a refused connection.
  HttpTestServer gone;
  const std::string goneURL = gone.BaseURL();
  gone.Stop();

  struct Step {
    const char* name;
    std::function<bool()> call;
    const char* method;               // none: nothing reaches the service
    std::optional<std::string> auth;  // none: no Authorization header
    std::string body;                 // what the body holds; empty: no body at all
  };
  // The order matters more than the single steps: each call differs from the one before in method,
  // body, token or outcome. A GET after an upload would show a leftover body or content type, and
  // the call without a token after a failure would show a leftover Authorization header.
  const std::vector<Step> steps = {
      {"ping", [&] { return Device().Ping({}, "", "Notify", std::nullopt, 60s).Ok(); }, "POST", "Bearer tok-1", "{}"},
      {"frame upload after a body from memory", [&] { return Feed().FrameSet(jpeg, p, 60s).Ok(); }, "POST",
       "Bearer tok-1", jpeg},
      {"get after an upload", [&] { return Feed().FeedInfoGet("f", "", "", "", 60s).Ok(); }, "GET", "Bearer tok-1",
       ""},
      {"ping, other token", [&] { return Device("tok-2").Ping({}, "", "Notify", std::nullopt, 60s).Ok(); }, "POST",
       "Bearer tok-2", "{}"},
      {"refused connection",
       [&] {
         auto c = NewDeviceAPIClientWithBaseURI(goneURL);
         c.RetryAttempts = 0;
         // Negated because this step succeeds when the call fails.
         return !c.QueryProvision({}, 5s).Ok();
       },
       nullptr, std::nullopt, ""},
      {"no token after a failure", [&] { return Device("").QueryProvision({}, 60s).Ok(); }, "POST", std::nullopt,
       "{}"},
      {"get last", [&] { return Feed().FeedInfoGet("g", "", "", "", 60s).Ok(); }, "GET", "Bearer tok-1", ""},
  };
  // The second round adds the change from the last GET back to the first ping, and runs every step
  // on handles that have already been through the full sequence.
  for (int round = 0; round < 2; round++) {
    for (const Step& s : steps) {
      srv.ClearRequests();
      EXPECT_TRUE(s.call()) << s.name;
      auto r = srv.Requests();
      if (s.method == nullptr) {
        EXPECT_TRUE(r.empty()) << s.name;
        continue;
      }
      ASSERT_EQ(r.size(), 1u) << s.name;
      EXPECT_EQ(r[0].method, s.method) << s.name;
      EXPECT_EQ(r[0].Header("Authorization"), s.auth) << s.name;
      // Searching for an empty string succeeds in any body, so for steps without a body it is the
      // next check that proves nothing was sent.
      EXPECT_NE(r[0].body.find(s.body), std::string::npos) << s.name << ": " << r[0].body;
      EXPECT_EQ(r[0].body.empty(), s.body.empty()) << s.name;
      EXPECT_EQ(r[0].Header("Content-Type").has_value(), !s.body.empty()) << s.name;
      if (!s.body.empty()) {
        EXPECT_EQ(r[0].Header("Content-Length"), std::to_string(r[0].body.size())) << s.name;
      }
    }
  }
}

// Eight threads share one const client and make ten calls each. The server echoes the feed id, and
// each id is unique, such as "3-7", so an answer delivered to the wrong caller is not counted and
// the total stays below 80.
TEST_F(ClientTest, ConcurrentCallsFromSeveralThreads) {
  srv.SetHandler([](const TestRequest& r) {
    return TestResponse::Json(200, R"({"Feed":{"Id":")" + r.Query("feedId").value_or("") + R"("}})");
  });
  const FeedAPIClient client = Feed();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto res = client.FeedInfoGet(id, "", "", "", 60s);
        // Threads only raise an atomic counter, and the checks are made once on the main thread.
        // The joins must come first, as the lambdas hold references to locals of this test.
        if (res.Ok() && res.Result.Feed && res.Result.Feed->ID == id) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_EQ(srv.RequestCount(), 80u);
}

TEST(ClientTls, VerifiesTheServerAgainstTheConfiguredTrustStore) {
  tutil::ScopedFakeClock clock(kStart);
  HttpTestServer srv(HttpTestServer::Options{.tls = true});
  ASSERT_EQ(srv.BaseURL().rfind("https://", 0), 0u);
  srv.SetHandler([](const TestRequest&) { return TestResponse::Json(200, R"({"ProvisionState":"Active"})"); });
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's certificate files.
  auto dir = std::filesystem::temp_directory_path() / ("zs-api-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string certFile = (dir / "ca.pem").string();
  ASSERT_TRUE(srv.WriteCertificate(certFile));
  const char* oldFile = std::getenv("SSL_CERT_FILE");
  // Copied at once, because the pointer returned by getenv may become invalid when setenv changes
  // the variable. The separate flag tells an unset variable from one set to an empty value, so the
  // environment can be put back exactly.
  std::string saved = oldFile != nullptr ? oldFile : "";
  bool hadOld = oldFile != nullptr;

  auto client = NewDeviceAPIClientWithBaseURI(srv.BaseURL());
  client.RetryAttempts = 0;
  ::setenv("SSL_CERT_FILE", certFile.c_str(), 1);
  auto trusted = client.QueryProvision({}, 60s);
  EXPECT_TRUE(trusted.Ok()) << trusted.Err->Text();
  EXPECT_EQ(trusted.Result.ProvisionState, "Active");

  // A trust store without the server's certificate: the handshake fails, nothing is sent.
  std::string otherFile = (dir / "other.pem").string();
  {
    // This server exists only to supply a certificate that does not belong to the one contacted
    // below; it is gone after the block, and its file remains.
    HttpTestServer other(HttpTestServer::Options{.tls = true});
    ASSERT_TRUE(other.WriteCertificate(otherFile));
  }
  // A new server is used for the failing case because connections are kept and shared between
  // clients. A call to the first server could go over a connection that was verified under the
  // earlier trust store, without a new handshake.
  HttpTestServer fresh(HttpTestServer::Options{.tls = true});
  auto freshClient = NewDeviceAPIClientWithBaseURI(fresh.BaseURL());
  freshClient.RetryAttempts = 0;
  ::setenv("SSL_CERT_FILE", otherFile.c_str(), 1);
  auto untrusted = freshClient.QueryProvision({}, 60s);
  // Restored before the assertions that follow, since a failing ASSERT leaves the function and
  // would pass the changed variable on to later tests.
  if (hadOld) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(untrusted.Err.has_value());
  EXPECT_EQ(untrusted.Err->Message, kFailureSending);
  EXPECT_EQ(untrusted.Err->StatusCode, 0);
  EXPECT_EQ(fresh.RequestCount(), 0u);
  std::filesystem::remove_all(dir);
}

// Redirects are followed to HTTPS addresses only: following one to a plain address would send the
// request (the memory log, host name and addresses of a ping) in clear and take the plain answer
// as the service's.
TEST(ClientTls, RedirectsAreFollowedToHttpsOnly) {
  tutil::ScopedFakeClock clock(kStart);
  HttpTestServer plain;
  plain.SetHandler([](const TestRequest&) { return TestResponse::Json(200, R"({"ProvisionState":"Plain"})"); });
  HttpTestServer tls(HttpTestServer::Options{.tls = true});
  testsupport::ScopedTrust trust(tls);
  const std::string op = "/api/v2/device/query-provision";
  // The path prefix in the client's base address selects the branch: building the URL keeps that
  // prefix, so /to-plain-307 plus the operation path arrives here. Anything else, including the
  // /final target, gets the normal answer.
  tls.SetHandler([&](const TestRequest& r) {
    auto redirect = [](int status, std::string to) {
      TestResponse x = TestResponse::Status(status);
      x.headers = {{"Location", std::move(to)}};
      return x;
    };
    // Both statuses are tried because HTTP clients treat them differently: 307 repeats the method
    // and the body, while after a 302 a POST is commonly turned into a GET. Neither may reach the
    // plain server.
    if (r.path == "/to-plain-307" + op) return redirect(307, plain.URL(op));
    if (r.path == "/to-plain-302" + op) return redirect(302, plain.URL(op));
    if (r.path == "/to-https" + op) return redirect(307, tls.URL("/final" + op));
    return TestResponse::Json(200, R"({"ProvisionState":"Active"})");
  });
  for (const char* prefix : {"/to-plain-307", "/to-plain-302"}) {
    auto client = NewDeviceAPIClientWithBaseURI(tls.URL(prefix));
    client.RetryAttempts = 0;
    auto res = client.QueryProvision({}, 60s);
    EXPECT_FALSE(res.Ok()) << prefix;
    EXPECT_NE(res.Result.ProvisionState, "Plain") << prefix;
  }
  // The failed results alone would not prove this, since a request could have been sent and its
  // answer dropped; the count on the plain server settles it.
  EXPECT_EQ(plain.RequestCount(), 0u) << "nothing goes out in clear";

  auto client = NewDeviceAPIClientWithBaseURI(tls.URL("/to-https"));
  client.RetryAttempts = 0;
  auto res = client.QueryProvision({}, 60s);
  ASSERT_TRUE(res.Ok()) << res.Err->Text();
  EXPECT_EQ(res.Result.ProvisionState, "Active");
  auto reqs = tls.Requests();
  ASSERT_FALSE(reqs.empty());
  // The last recorded path shows that the redirect was really followed. The ProvisionState check
  // cannot show it, because the fallback branch gives the same answer for other paths.
  EXPECT_EQ(reqs.back().path, "/final" + op);
}

TEST(ClientServiceError, DeeplyNestedBodyIsAnOrdinaryDecodeError) {
  // About 200 kB of nesting, far below the answer limit: copying or writing such a value out
  // recursively would exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The first body is nothing but nesting. The second hides it in an extra member of an otherwise
  // well-formed error, so the depth limit must also hold below fields that could be decoded by
  // themselves.
  const std::string bodies[] = {
      deep,
      R"({"error":{"code":"X","message":"m","more":)" + deep + "}}",
  };
  for (const std::string& body : bodies) {
    HttpAnswer ans;
    ans.Response.StatusCode = 400;
    ans.Response.Headers = {{"Content-Type", "application/json"}};
    ans.Body = body;
    // Called directly on a hand-built answer, so the outcome depends on the decoder alone, without
    // server, retries or clock.
    auto se = pipeline::DecodeServiceError(ans);
    // The body is cut to 60 characters, and the error text below to 200, so that a failure does
    // not print the full 200 kB.
    ASSERT_FALSE(se.has_value()) << body.substr(0, 60);
    EXPECT_NE(se.error().What().find("nesting deeper than 64 levels"), std::string::npos) << se.error().What().substr(0, 200);
  }
}
