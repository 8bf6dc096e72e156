// REST client of the cloud service: the common client record, token providers, the HTTP sender
// seam, the request pipeline (prepare, send with retry, handle the answer) and its errors.
//
// Usage (see deviceapi/deviceapi.hpp and feedapi/feedapi.hpp for the operations):
//
//   auto client = zindorapisv2::NewDeviceAPIClientWithBaseURI("https://api.example");
//   client.Authorizer = identityAsTokenProvider;          // shared_ptr<const TokenProvider>
//   auto res = client.Ping(req, "", "Notify", std::nullopt, std::chrono::seconds(60), stop);
//   if (res.Err) { tutil::Logf("... SC: %d, %v", res.Err->StatusCode, *res.Err); }
//
// Clients are small copyable values; every operation is const and works only on the values it
// was called with, so operations may run concurrently from several threads. To change a
// client's authorizer, build a new client value and publish it as a whole (for example as a
// std::shared_ptr<const DeviceAPIClient> swapped under a lock): a call sees either the old or the
// new authorizer.
//
// Deadlines and stopping: every operation takes a deadline (a Duration measured on the tutil
// clock from the start of the call; <= 0 means already expired, kNoDeadline means none) and an
// optional StopSignal. Back-off waits go through tutil::WaitFor, so a fake clock makes them
// instant; a deadline or stop ends a wait at once. An HTTP exchange in flight is bounded by the
// remaining deadline (in real time) and aborted when the stop signal fires.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tutil/clock.hpp"
#include "tutil/error.hpp"
#include "tutil/retry.hpp"
#include "tutil/time.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zindorapisv2 {

inline constexpr tutil::Duration kNoDeadline = tutil::kMaxDuration;

// Texts of the errors that end a call when its context ends.
inline constexpr std::string_view kDeadlineExceededText = "context deadline exceeded";
inline constexpr std::string_view kCanceledText = "context canceled";

// Source of the bearer token; OAuthToken is asked afresh for every request ("" when there is
// none, which still sends "Authorization: Bearer ").
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual std::string OAuthToken() const = 0;
};

// A provider with a fixed token (tests and simple callers).
class StaticTokenProvider final : public TokenProvider {
 public:
  explicit StaticTokenProvider(std::string token) : token_(std::move(token)) {}
  std::string OAuthToken() const override { return token_; }

 private:
  std::string token_;
};

// One HTTP request as built by the pipeline (body completely in memory).
//
// The body is Body, or, for a frame upload, Body with the frame bytes Frame inserted at offset
// FrameAt: the frame is not copied but borrowed from the caller for the duration of the call
// (a frame of several MB is then in memory once, not twice). A copy of a request owns its whole
// body (the frame is copied into the copy's Body), so a request kept beyond the call, by an
// inspector or a test sender, stays valid; moving a request keeps the borrowed frame.
struct HttpRequest {
  std::string Method;  // "GET", "POST"
  std::string URL;     // absolute URL
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string_view Frame;  // borrowed frame bytes, inserted into Body at FrameAt
  size_t FrameAt = 0;

  HttpRequest() = default;
  HttpRequest(const HttpRequest& o);
  HttpRequest& operator=(const HttpRequest& o);
  HttpRequest(HttpRequest&&) noexcept = default;
  HttpRequest& operator=(HttpRequest&&) noexcept = default;

  std::optional<std::string> Header(std::string_view name) const;  // case-insensitive
  void SetHeader(std::string name, std::string value);             // replaces an existing one

  // Size of the whole body, and the whole body as one text (a copy).
  size_t BodySize() const { return Body.size() + Frame.size(); }
  std::string WholeBody() const;
  // Copies up to n bytes of the whole body from offset `at` to out; returns the bytes copied.
  size_t ReadBody(size_t at, char* out, size_t n) const;
};

// One HTTP answer with its whole body.
struct HttpAnswer {
  HttpResponse Response;
  std::string Body;
  std::optional<tutil::Error> BodyError;  // the body could not be read completely (e.g. too large)
};

// How a single exchange failed.
struct SendFailure {
  enum class Kind {
    Transport,  // no route, refused, TLS failure, transport time-out, answer too large, ...
    Deadline,   // the caller's deadline ended the exchange
    Canceled,   // the caller's stop signal ended the exchange
  };
  Kind kind = Kind::Transport;
  tutil::Error error;
};

// Sends one request and returns the whole answer. `timeout` is what remains of the caller's
// deadline (kNoDeadline for none); `stop` (may be null) aborts the exchange. Must be safe to call
// from several threads at once.
class HttpSender {
 public:
  virtual ~HttpSender() = default;
  virtual std::expected<HttpAnswer, SendFailure> Send(const HttpRequest& req, tutil::Duration timeout,
                                                      const tutil::StopSignal* stop) = 0;
};

// The process-wide REST transport (libcurl): created on first use, shared connections and an
// in-memory cookie store across all clients, TLS 1.2 minimum, certificate verification on
// against the system trust store or SSL_CERT_FILE / SSL_CERT_DIR when set, TLS handshake and
// connect time-out 30 s, answers bounded to 16 MiB. Plain http:// URLs are allowed (the local
// service and tests); production base addresses are https.
std::shared_ptr<HttpSender> DefaultRESTSender();

// Maximum size of an answer body accepted by the default transport.
inline constexpr size_t kMaxAnswerBytes = 16u * 1024u * 1024u;

// The service's own error, decoded from a not-accepted answer's body.
struct ServiceError {
  std::string Code;
  std::string Message;
  std::string Details;  // remaining decoded content (JSON text), may be empty
  int StatusCode = 0;
  std::string Text() const;  // service returned an error. Status=401 Code="..." Message="..."
};

// Error of an operation. Text():
//   "<client>#<op>: <message>: StatusCode=<n> -- Original Error: <wrapped>"  or, with nothing
//   wrapped, "<client>#<op>: <message>: StatusCode=<n>".
// Message is "Failure preparing request" (status 0), "Failure sending request" (status of the
// last answer if any, else 0) or "Failure responding to request" (status of the answer).
struct DetailedError {
  std::string PackageType;  // "zindorapisv2.DeviceAPIClient" or "zindorapisv2.FeedAPIClient"
  std::string Method;       // "Ping", "QueryProvision", "PreviewSet", "FeedInfoGet", "FrameSet"
  int StatusCode = 0;
  std::string Message;
  std::optional<tutil::Error> Original;  // the wrapped error
  std::optional<ServiceError> Service;   // set when the answer was a service error
  std::string ServiceBody;               // body of a not-accepted answer (readable for the caller)
  bool DeadlineExceeded = false;         // the caller's deadline ended the call
  bool Canceled = false;                 // the caller's stop signal ended the call

  std::string Text() const;
  // As a tutil::Error whose message is Text().
  tutil::Error AsError() const { return tutil::Error(Text()); }
};
inline std::string ToLogText(const DetailedError& e) { return e.Text(); }

inline constexpr std::string_view kFailurePreparing = "Failure preparing request";
inline constexpr std::string_view kFailureSending = "Failure sending request";
inline constexpr std::string_view kFailureResponding = "Failure responding to request";

// Result record of an operation together with its error. The record is returned even when there
// is an error: whatever decoded, with Response set when an answer arrived.
template <class T>
struct CallResult {
  T Result{};
  std::optional<DetailedError> Err;
  bool Ok() const { return !Err.has_value(); }
  explicit operator bool() const { return Ok(); }
};

// Settings and identity common to both clients.
struct BaseClient {
  std::shared_ptr<const TokenProvider> Authorizer;  // none: no Authorization header
  std::shared_ptr<HttpSender> Sender;               // none: DefaultRESTSender()
  // Hooks, normally none: called with the prepared request / each answer.
  std::function<void(const HttpRequest&)> RequestInspector;
  std::function<void(const HttpAnswer&)> ResponseInspector;
  tutil::Duration PollingDelay = std::chrono::seconds(60);    // not used by any operation
  tutil::Duration PollingDuration = std::chrono::minutes(15);  // not used by any operation
  int RetryAttempts = 3;                                      // repeats after the first try
  tutil::Duration RetryDuration = std::chrono::seconds(30);   // base of the back-off
  std::string UserAgent;                                      // value of "User-Agent"
  std::string BaseURI;                                        // service address with scheme

  // The waits between tries: RetryDuration × 2ⁿ after n waits, cut to whole seconds, no cap;
  // RetryAttempts repeats.
  tutil::RetryLadder BackOff() const { return tutil::RetryLadder::Doubling(RetryDuration).WithRetries(RetryAttempts); }
};

// The user agent every client starts with: the HTTP library's product tokens, a blank, and
// "zindorapisv2/v2" ("libcurl/7.88.1 zindorapisv2/v2").
std::string DefaultUserAgent();

// A client with the default settings and the given base address.
BaseClient NewWithBaseURI(std::string baseURI);

// ------------------------------------------------------------ pipeline (used by the operations)

namespace pipeline {

// Query parameter; values are already text.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The caller's context: deadline on the tutil clock and stop signal.
struct CallContext {
  tutil::MonoTime deadline{};  // meaningful when hasDeadline (monotonic clock)
  bool hasDeadline = false;
  const tutil::StopSignal* stop = nullptr;

  static CallContext Make(tutil::Duration deadline, const tutil::StopSignal* stop);
  // Error when the context has ended (deadline or stop), else none.
  std::optional<SendFailure> Ended() const;
  // Remaining time (kNoDeadline without a deadline, never negative).
  tutil::Duration Remaining() const;
  // Waits d; a failure when the context ends first.
  std::optional<SendFailure> Wait(tutil::Duration d) const;
};

// URL of base + path + query (keys in byte order, form encoding), or an error.
tutil::Result<std::string> BuildURL(std::string_view baseURI, std::string_view path, const QueryParams& query);

// Multipart form with one file part, without the file's bytes: the text before them and the
// text after them (the body is head + data + tail). Sets boundary (random).
struct MultipartFrame {
  std::string head;
  std::string tail;
};
MultipartFrame BuildMultipartAround(std::string_view fieldName, std::string_view fileName,
                                    std::string_view contentType, std::string& boundary);

// Result of sending with retry: the last answer (if any) and the error that ended the call.
struct SendOutcome {
  std::optional<HttpAnswer> answer;
  std::optional<SendFailure> failure;
};
SendOutcome SendWithRetry(const BaseClient& c, const HttpRequest& req, const CallContext& ctx);

// Decodes a not-accepted answer's body into a ServiceError (or an error that it cannot be
// decoded).
tutil::Result<ServiceError> DecodeServiceError(const HttpAnswer& ans);

// Strips a leading UTF-8 byte order mark; true when what remains is empty or only blanks.
bool BodyIsBlank(std::string_view body, std::string_view& stripped);

// One whole operation: prepare (method, path, query, JSON or multipart body), authorise, send
// with retry and check the status. On success returns the answer; on failure the error (and the
// answer, if one arrived, in *answerOut).
struct Operation {
  std::string_view client;  // "zindorapisv2.DeviceAPIClient"
  std::string_view name;    // "Ping"
  std::string_view method;  // "POST"
  std::string_view path;    // "/api/v2/device/ping"
  QueryParams query;
  std::optional<std::string> jsonBody;       // JSON operations
  std::optional<std::string_view> frameData;  // multipart operations
  std::vector<int> accepted;                 // accepted statuses
};
std::optional<DetailedError> Run(const BaseClient& c, const Operation& op, tutil::Duration deadline,
                                 const tutil::StopSignal* stop, std::optional<HttpAnswer>& answerOut);

// Decodes the answer body of an accepted answer into rec (BOM removed, blank bodies leave rec
// empty) and sets rec.Response. Returns an answering failure when the JSON does not decode.
template <class T>
std::optional<DetailedError> DecodeAnswer(const Operation& op, const HttpAnswer& ans, T& rec);

std::optional<DetailedError> DecodeAnswerText(const Operation& op, const HttpAnswer& ans,
                                              const std::function<tutil::Status(std::string_view)>& decode);

template <class T>
std::optional<DetailedError> DecodeAnswer(const Operation& op, const HttpAnswer& ans, T& rec) {
  auto err = DecodeAnswerText(op, ans, [&](std::string_view text) { return DecodeJSONInto(text, rec); });
  rec.Response = ans.Response;
  return err;
}

// Runs an operation with a result record; sets Response whenever an answer arrived.
template <class T>
CallResult<T> RunForRecord(const BaseClient& c, const Operation& op, tutil::Duration deadline,
                           const tutil::StopSignal* stop) {
  CallResult<T> out;
  std::optional<HttpAnswer> ans;
  out.Err = Run(c, op, deadline, stop, ans);
  if (ans) out.Result.Response = ans->Response;
  if (out.Err || !ans) return out;
  out.Err = DecodeAnswer(op, *ans, out.Result);
  return out;
}

}  // namespace pipeline

}  // namespace zindorapisv2
