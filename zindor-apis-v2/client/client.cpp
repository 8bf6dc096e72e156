/*
 * Carries one operation of the service from its description to an answer or an error. Run fixes
 * the caller's deadline and stop signal in a CallContext, then builds the URL, body and headers,
 * and hands the request to SendWithRetry. That function repeats the exchange under the same
 * context, so tries and waits together draw on one time budget. Run then checks the status and
 * turns an answer that is not accepted into a DetailedError through DecodeServiceError. The body
 * of an accepted answer is not read there: DecodeAnswerText does that as a separate, later step.
 */
#include "zindor-apis-v2/client/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include <curl/curl.h>

#include "tutil/excerpt.hpp"
#include "tutil/format.hpp"
#include "tutil/strings.hpp"
#include "tutil/timefmt.hpp"

namespace zindorapisv2 {

namespace {

bool EqualsFold(std::string_view a, std::string_view b) { return json_detail::KeyEqualsFold(a, b); }

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes from 0x80 up.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

// Standard form encoding of one key or value: spaces as "+", other reserved bytes as %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on bytes, not characters, and unsigned, so that c >> 4 stays within 0..15 as an index
  // into kHex. "a b/é" in UTF-8 becomes "a+b%2F%C3%A9".
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Returns -1 for a character that is no hex digit; QueryUnescape relies on that sign to reject the
// escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses QueryEscape. An escape that is cut short or has a non-hex digit fails the whole text
// instead of being passed through.
tutil::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside s: "%41" has size 3 and passes at i = 0, while "%4" has size 2
      // and fails.
      if (i + 2 >= s.size()) return tutil::Fail("invalid URL escape in query");
      int h = HexVal(s[i + 1]);
      int l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return tutil::Fail("invalid URL escape in query");
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits a raw query into decoded key/value pairs.
tutil::Result<pipeline::QueryParams> ParseQuery(std::string_view raw) {
  pipeline::QueryParams out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // Advances past the "&" before part is examined, so the continue below cannot loop forever.
    // Without a further "&" raw becomes empty and this round is the last.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty parts are dropped: "a=1&&b" gives ("a", "1") and ("b", "").
    if (part.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c". The split comes
    // before decoding, so an escaped "%3D" or "%26" stays part of its key or value.
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    if (!k) return std::unexpected(k.error());
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!v) return std::unexpected(v.error());
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// A scheme starts with a letter and goes on with letters, digits, "+", "-" or "."; the empty text
// is refused before s[0] is read.
bool ValidScheme(std::string_view s) {
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s[0])) == 0) return false;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Puts a backslash before each backslash and double quote, so that a name can stand between quotes
// in a header: a"b becomes a\"b.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Month number 1..12, or 0 when m is not one of the names. The match is case-sensitive.
int MonthIndex(std::string_view m) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; i++)
    if (m == kMonths[i]) return i + 1;
  return 0;
}

// HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or
// "Sun Nov  6 08:49:37 1994".
std::optional<tutil::Time> ParseHTTPDate(std::string_view s) {
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  char mon[4] = {0}, wd[16] = {0}, zone[8] = {0};
  std::string str(s);
  // %n stores how many characters were consumed and is not counted in sscanf's result. Comparing n
  // with the full length rejects trailing text, which the field count alone would let through.
  int n = 0;
  if (std::sscanf(str.c_str(), "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d %3s%n", wd, &d, mon, &y, &hh, &mm, &ss, zone,
                  &n) == 8 &&
      static_cast<size_t>(n) == str.size() && std::string_view(zone) == "GMT") {
    // RFC 1123
  } else if (std::sscanf(str.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wd, &d, mon, &y, &hh, &mm, &ss,
                         zone, &n) == 8 &&
             static_cast<size_t>(n) == str.size() && std::string_view(zone) == "GMT") {
    // Two-digit years pivot at 70: 94 becomes 1994 and 37 becomes 2037.
    y += y < 70 ? 2000 : 1900;
  } else if (std::sscanf(str.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", wd, mon, &d, &hh, &mm, &ss, &y, &n) == 7 &&
             static_cast<size_t>(n) == str.size()) {
  } else {
    return std::nullopt;
  }
  int m = MonthIndex(mon);
  // Second 60 is let through for leap seconds. The day is not checked against its month, as
  // FromCivilUTC normalises: 31 Apr counts as 1 May.
  if (m == 0 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return tutil::FromCivilUTC(y, m, d, hh, mm, ss);
}

tutil::Error Failure(CallErrc k, std::string_view text) { return tutil::Error(std::string(text), k); }

// Statuses worth another try: time-out, too many requests and server-side failures that may pass.
// SendWithRetry returns on any other status at once, be it a success or a refusal.
bool IsRetryableStatus(int sc) {
  return sc == 408 || sc == 429 || sc == 500 || sc == 502 || sc == 503 || sc == 504;
}

// Copies the client and operation names out of op, which holds them only as views, so the error
// can outlive the Operation.
DetailedError MakeDetailed(const pipeline::Operation& op, std::string_view message, CallErrc kind, int status,
                           std::optional<tutil::Error> original) {
  DetailedError e;
  e.Code = tutil::MakeErrorCode(kind);
  e.PackageType = std::string(op.client);
  e.Method = std::string(op.name);
  e.Message = std::string(message);
  e.StatusCode = status;
  e.Original = std::move(original);
  return e;
}

// Minimal reading of an XML error body: the text of the first <code>/<Code> and
// <message>/<Message> elements.
std::optional<std::string> XmlElementText(std::string_view body, std::string_view name) {
  // The search runs on a lowered copy while the text is cut from the original at the same offsets,
  // which keeps its case. This needs lowering to leave byte lengths unchanged.
  std::string lower = tutil::ToLower(body);
  // The tag is matched whole with its ">", so an element that carries attributes is not found.
  std::string open = "<" + tutil::ToLower(name) + ">";
  std::string close = "</" + tutil::ToLower(name) + ">";
  size_t a = lower.find(open);
  if (a == std::string::npos) return std::nullopt;
  a += open.size();
  size_t b = lower.find(close, a);
  if (b == std::string::npos) return std::nullopt;
  std::string text(body.substr(a, b - a));
  // The common entities.
  auto repl = [&](std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is not itself scanned again by
    // the same call.
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
      text.replace(p, from.size(), to);
  };
  repl("&lt;", "<");
  repl("&gt;", ">");
  repl("&quot;", "\"");
  repl("&apos;", "'");
  // "&amp;" must come last: "&amp;lt;" then ends as the literal "&lt;". Replaced first, it would
  // be decoded a second time into "<".
  repl("&amp;", "&");
  return text;
}

}  // namespace

// ------------------------------------------------------------------------------ records

HttpRequest::HttpRequest(const HttpRequest& o)
    : Method(o.Method), URL(o.URL), Headers(o.Headers), Body(o.WholeBody()), Frame(), FrameAt(0) {}

// The copy takes the frame into its own Body, so Frame and FrameAt are cleared; left set, they
// would insert the frame twice.
HttpRequest& HttpRequest::operator=(const HttpRequest& o) {
  if (this != &o) {
    Method = o.Method;
    URL = o.URL;
    Headers = o.Headers;
    Body = o.WholeBody();
    Frame = {};
    FrameAt = 0;
  }
  return *this;
}

std::string HttpRequest::WholeBody() const {
  if (Frame.empty()) return Body;
  // A FrameAt beyond the end of Body is clamped, which puts the frame after the body. ReadBody
  // clamps the same way, so both yield the same bytes.
  const size_t at = std::min(FrameAt, Body.size());
  std::string out;
  out.reserve(BodySize());
  out.append(Body, 0, at);
  out.append(Frame);
  out.append(Body, at, std::string::npos);
  return out;
}

// Treats the whole body as three adjoining parts: Body up to the split, the frame, and the rest of
// Body. With a split at 6 and a 100-byte frame, reading 50 bytes from offset 4 takes 2 bytes of
// Body and then 48 of the frame. At or past the end it returns 0.
size_t HttpRequest::ReadBody(size_t at, char* out, size_t n) const {
  const size_t split = std::min(FrameAt, Body.size());
  size_t done = 0;
  auto take = [&](std::string_view part, size_t partStart) {
    // part covers [partStart, partStart + part.size()) of the whole body.
    if (done == n || at >= partStart + part.size() || at < partStart) return;
    size_t k = std::min(n - done, partStart + part.size() - at);
    std::memcpy(out + done, part.data() + (at - partStart), k);
    done += k;
    // Moves at to the start of the next part, so the following take call continues there when out
    // still has room.
    at += k;
  };
  const std::string_view body(Body);
  take(body.substr(0, split), 0);
  take(Frame, split);
  take(body.substr(split), split + Frame.size());
  return done;
}

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (EqualsFold(k, name)) return v;
  return std::nullopt;
}

// Replaces the first matching header in place, which keeps its position and the spelling of its
// stored name; without a match the header goes to the end.
void HttpRequest::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : Headers) {
    if (EqualsFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  Headers.emplace_back(std::move(name), std::move(value));
}

// The service's texts are outside text: quoted as excerpts (they end up in log lines).
std::string ServiceError::Text() const {
  std::string out = tutil::Sprintf("service returned an error. Status=%d Code=\"%s\" Message=\"%s\"", StatusCode,
                                   tutil::Excerpt(Code), tutil::Excerpt(Message));
  if (!Details.empty()) out += " Details=" + tutil::Excerpt(Details);
  return out;
}

const char* ErrorDomain(CallErrc) { return "zindorapisv2"; }

std::string_view ErrorKindText(CallErrc k) {
  switch (k) {
    case CallErrc::preparing: return kFailurePreparing;
    case CallErrc::transport: return "transport failure";
    case CallErrc::deadline_exceeded: return kDeadlineExceededText;
    case CallErrc::canceled: return kCanceledText;
    case CallErrc::rejected: return "answer not accepted";
    case CallErrc::bad_answer: return "answer not readable";
  }
  // Reached only by a value that matches no enumerator.
  return "unknown";
}

// Tells an end the caller asked for, by deadline or stop, from a failure of the exchange itself.
// SendWithRetry does not repeat after the former, and Run keeps its kind in the error.
bool EndedByCaller(const tutil::Error& e) { return e.Has(CallErrc::deadline_exceeded) || e.Has(CallErrc::canceled); }

std::string DetailedError::Text() const {
  if (Original) {
    return tutil::Sprintf("%s#%s: %s: StatusCode=%d -- Original Error: %v", PackageType, Method, Message, StatusCode,
                          *Original);
  }
  return tutil::Sprintf("%s#%s: %s: StatusCode=%d", PackageType, Method, Message, StatusCode);
}

std::string DefaultUserAgent() {
  // Without version data the text falls back to "libcurl zindorapisv2/v2".
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string tokens = "libcurl";
  if (info != nullptr && info->version != nullptr) tokens += std::string("/") + info->version;
  return tokens + " zindorapisv2/v2";
}

BaseClient NewWithBaseURI(std::string baseURI) {
  BaseClient c;
  c.UserAgent = DefaultUserAgent();
  c.BaseURI = std::move(baseURI);
  return c;
}

// ----------------------------------------------------------------------------- pipeline

namespace pipeline {

// Turns the relative deadline into a fixed point on the monotonic clock, so time spent on earlier
// tries and waits counts against later ones.
CallContext CallContext::Make(tutil::Duration deadline, const tutil::StopSignal* stop) {
  CallContext c;
  c.stop = stop;
  if (deadline != kNoDeadline) {
    c.hasDeadline = true;
    c.deadline = tutil::Add(tutil::MonoNow(), deadline);
    // A zero or negative deadline becomes the present moment, so the first Ended() check reports
    // it as expired before anything is sent.
    if (deadline <= tutil::Duration::zero()) c.deadline = tutil::MonoNow();
  }
  return c;
}

std::optional<tutil::Error> CallContext::Ended() const {
  // The stop signal is tested first: when it has fired and the deadline has passed too, the call
  // counts as canceled.
  if (stop != nullptr && stop->Fired()) return Failure(CallErrc::canceled, kCanceledText);
  if (hasDeadline && tutil::MonoNow() >= deadline) return Failure(CallErrc::deadline_exceeded, kDeadlineExceededText);
  return std::nullopt;
}

tutil::Duration CallContext::Remaining() const {
  if (!hasDeadline) return kNoDeadline;
  tutil::Duration r = tutil::Sub(deadline, tutil::MonoNow());
  return r < tutil::Duration::zero() ? tutil::Duration::zero() : r;
}

std::optional<tutil::Error> CallContext::Wait(tutil::Duration d) const {
  if (auto e = Ended()) return e;
  tutil::Duration rem = Remaining();
  // The comparison is strict: a wait that would use up the remaining time counts as running into
  // the deadline. With 10 s left, a wait of 30 s lasts 10 s and returns the deadline error, or the
  // cancel error if stop fires before that.
  if (d < rem) {
    if (!tutil::WaitFor(d, stop)) return Failure(CallErrc::canceled, kCanceledText);
    return std::nullopt;
  }
  if (!tutil::WaitFor(rem, stop)) return Failure(CallErrc::canceled, kCanceledText);
  return Failure(CallErrc::deadline_exceeded, kDeadlineExceededText);
}

tutil::Result<std::string> BuildURL(std::string_view baseURI, std::string_view path, const QueryParams& query) {
  size_t colon = baseURI.find(':');
  if (colon == std::string_view::npos || !ValidScheme(baseURI.substr(0, colon)))
    return tutil::Fail("no scheme detected in the URL \"" + std::string(baseURI) + "\"");
  std::string_view rest = baseURI;
  std::string fragment;
  // The fragment is cut off before the query is looked for, since a "?" behind "#" belongs to the
  // fragment. It is put back unchanged at the very end.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = std::string(rest.substr(h));
    rest = rest.substr(0, h);
  }
  std::string_view rawQuery;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  for (unsigned char c : rest)
    if (c <= 0x20 || c == 0x7F) return tutil::Fail("invalid character in the URL \"" + std::string(baseURI) + "\"");
  // Trailing slashes of the base go and one is added if path lacks it, so the two join with a
  // single slash from here.
  std::string url(rest);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!path.empty() && path.front() != '/') url += '/';
  url += path;

  // The base's query is decoded first and encoded again below, together with the call's own
  // parameters; appending it raw would leave it out of the sort, and encoding it undecoded would
  // escape its "%" twice.
  auto merged = ParseQuery(rawQuery);
  if (!merged) return tutil::Fail("invalid query in the URL \"" + std::string(baseURI) + "\"", merged.error());
  for (const auto& kv : query) merged->push_back(kv);
  // Keys in byte order; values of one key keep their order.
  std::stable_sort(merged->begin(), merged->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!merged->empty()) {
    url += '?';
    bool first = true;
    for (const auto& [k, v] : *merged) {
      if (!first) url += '&';
      first = false;
      url += QueryEscape(k);
      url += '=';
      url += QueryEscape(v);
    }
  }
  return url + fragment;
}

MultipartFrame BuildMultipartAround(std::string_view fieldName, std::string_view fileName,
                                    std::string_view contentType, std::string& boundary) {
  static constexpr char kHex[] = "0123456789abcdef";
  // One generator per thread, so concurrent calls share no generator state and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  boundary.clear();
  // 30 random bytes become 60 hex digits, which makes it practically impossible for the boundary
  // to occur inside the file's bytes.
  for (int i = 0; i < 30; i++) {
    auto b = static_cast<unsigned>(rng() & 0xFF);
    boundary += kHex[b >> 4];
    boundary += kHex[b & 0xF];
  }
  MultipartFrame f;
  f.head += "--" + boundary + "\r\n";
  f.head += "Content-Disposition: form-data; name=\"" + EscapeQuotes(fieldName) + "\"; filename=\"" +
            EscapeQuotes(fileName) + "\"\r\n";
  f.head += "Content-Type: " + std::string(contentType) + "\r\n\r\n";
  // The leading CRLF belongs to the delimiter, not to the file, so the receiver gets the file's
  // bytes without a trailing line break.
  f.tail = "\r\n--" + boundary + "--\r\n";
  return f;
}

// Repeats the exchange until an answer has a status not worth retrying, the context ends, or the
// ladder allows no more. The outcome can hold an answer, a failure or both: both when the context
// ended after a retryable answer. A retryable status on the last try comes back as an answer
// without failure, and Run judges it.
SendOutcome SendWithRetry(const BaseClient& c, const HttpRequest& req, const CallContext& ctx) {
  // The local shared_ptr keeps the sender alive through all tries.
  std::shared_ptr<HttpSender> sender = c.Sender ? c.Sender : DefaultRESTSender();
  SendOutcome out;
  const tutil::RetryLadder backOff = c.BackOff();
  int waits = 0;
  for (int attempt = 0;; attempt++) {
    if (auto ended = ctx.Ended()) {
      out.failure = std::move(ended);
      return out;
    }
    // The remaining time is taken anew for each try, as earlier exchanges and waits have used some
    // of it.
    auto res = sender->Send(req, ctx.Remaining(), ctx.stop);
    if (res) {
      out.answer = std::move(*res);
      // Clears the failure of an earlier try; Run would otherwise report a call that succeeded on
      // a repeat as failed.
      out.failure.reset();
      // Runs before the retry decision, so the inspector also sees answers that are about to be
      // retried.
      if (c.ResponseInspector) c.ResponseInspector(*out.answer);
      if (!IsRetryableStatus(out.answer->Response.StatusCode)) return out;
    } else {
      // An answer from an earlier try is dropped, so its status is not reported with this failure.
      out.answer.reset();
      out.failure = std::move(res.error());
      // The caller's context ended the exchange: no further tries.
      if (EndedByCaller(*out.failure)) return out;
    }
    if (!backOff.AllowsRetry(attempt)) break;

    // Wait before the next try: Retry-After of the answer, else the back-off.
    std::optional<tutil::Duration> wait;
    if (out.answer) {
      if (auto ra = out.answer->Response.Header("Retry-After")) {
        std::string v = tutil::Trim(*ra);
        long long secs = 0;
        // Twelve digits at most fit a long long, so std::stoll cannot overflow and throw.
        bool allDigits = !v.empty() && v.size() <= 12 &&
                         std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (allDigits) secs = std::stoll(v);
        // "Retry-After: 0" gets no wait of its own: it is no HTTP date either, so the back-off
        // applies. The same goes for a date that has already passed.
        if (secs > 0) {
          // Up to twelve digits: beyond the range of a Duration the wait saturates.
          wait = secs >= tutil::kMaxDuration.count() / 1000000000 ? tutil::kMaxDuration
                                                                  : tutil::Duration(std::chrono::seconds(secs));
        } else if (auto when = ParseHTTPDate(v)) {
          tutil::Duration d = tutil::Sub(*when, tutil::Now());
          if (d > tutil::Duration::zero()) wait = d;
        }
      }
    }
    // A wait the service asks for that the caller's deadline would cut short is not made: the
    // call ends now with that answer, rather than run into its deadline as if the link were slow.
    if (wait && ctx.hasDeadline && *wait >= ctx.Remaining()) return out;
    // The ladder's own wait skips the check above: if it is too long, ctx.Wait runs to the
    // deadline and the call ends with the deadline error.
    if (!wait) wait = backOff.Delay(waits);
    // Waits asked for by the service count too: after one of them the next back-off is already the
    // doubled one, 60 s with the default base of 30 s.
    waits++;
    if (auto ended = ctx.Wait(*wait)) {
      // Ends with the last answer and the context's error.
      out.failure = std::move(ended);
      return out;
    }
  }
  return out;
}

// Reads XML or JSON by the Content-Type; anything not marked as XML is tried as JSON. A body that
// parses but has no recognisable error becomes code "Unknown" with its content in Details, while
// one that does not parse is a failure.
tutil::Result<ServiceError> DecodeServiceError(const HttpAnswer& ans) {
  ServiceError se;
  se.StatusCode = ans.Response.StatusCode;
  std::string ct = ans.Response.Header("Content-Type").value_or("");
  std::string_view body = ans.Body;
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  std::string trimmed = tutil::Trim(body);
  if (tutil::ToLower(ct).find("xml") != std::string::npos) {
    if (trimmed.empty() || trimmed.front() != '<')
      return tutil::Fail("error response cannot be parsed: \"" + tutil::Excerpt(ans.Body) + "\" error: not XML");
    auto code = XmlElementText(trimmed, "code");
    auto msg = XmlElementText(trimmed, "message");
    if (!code && !msg) {
      se.Code = "Unknown";
      se.Message = "Unknown service error";
      se.Details = trimmed;
    } else {
      se.Code = code.value_or("");
      se.Message = msg.value_or("");
    }
    return se;
  }
  // An empty body is read as JSON null, so it ends as "Unknown" with empty Details instead of as a
  // parse failure.
  auto j = json_detail::ParseJSONText(trimmed.empty() ? std::string_view("null") : std::string_view(trimmed));
  if (!j)
    return tutil::Fail("error response cannot be parsed: \"" + tutil::Excerpt(ans.Body) + "\" error: " + j.error().What());
  const nlohmann::json* err = nullptr;
  if (j->is_object()) {
    // No break here: if several keys differ only in case, the last one holding an object is used.
    for (auto it = j->begin(); it != j->end(); ++it)
      if (EqualsFold(it.key(), "error") && it->is_object()) err = &*it;
  }
  if (err == nullptr) {
    se.Code = "Unknown";
    se.Message = "Unknown service error";
    if (!j->is_null()) se.Details = j->dump();
    return se;
  }
  // Known members are removed from a copy, since erasing from *err would disturb the loop over it.
  // {"code":"X","message":"m","target":"t"} leaves {"target":"t"} for Details.
  nlohmann::json rest = *err;
  for (auto it = err->begin(); it != err->end(); ++it) {
    if (EqualsFold(it.key(), "code")) {
      // A code that is not a string is kept as its JSON text, so the number 42 becomes "42".
      se.Code = it->is_string() ? it->get<std::string>() : it->dump();
      rest.erase(it.key());
    } else if (EqualsFold(it.key(), "message")) {
      se.Message = it->is_string() ? it->get<std::string>() : it->dump();
      rest.erase(it.key());
    }
  }
  if (!rest.empty()) se.Details = rest.dump();
  return se;
}

bool BodyIsBlank(std::string_view body, std::string_view& stripped) {
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  // stripped is a view into the caller's bytes and is set whatever the result; only the byte order
  // mark is removed, blanks stay. An empty rest counts as blank, as all_of is true for no
  // elements.
  stripped = body;
  return std::all_of(body.begin(), body.end(),
                     [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; });
}

std::optional<DetailedError> Run(const BaseClient& c, const Operation& op, tutil::Duration deadline,
                                 const tutil::StopSignal* stop, std::optional<HttpAnswer>& answerOut) {
  CallContext ctx = CallContext::Make(deadline, stop);
  // Drops whatever the caller's variable held, so a failure while preparing cannot appear with an
  // older answer.
  answerOut.reset();

  // Preparing.
  HttpRequest req;
  if (op.jsonBody) req.SetHeader("Content-Type", "application/json; charset=utf-8");
  req.Method = std::string(op.method);
  auto url = BuildURL(c.BaseURI, op.path, op.query);
  if (!url) return MakeDetailed(op, kFailurePreparing, CallErrc::preparing, 0, url.error());
  req.URL = std::move(*url);
  if (op.jsonBody) {
    req.Body = *op.jsonBody;
  } else if (op.frameData) {
    // Built once for every try; the frame's bytes stay the caller's.
    std::string boundary;
    MultipartFrame form = BuildMultipartAround("frameData", "frameData", "image/jpeg", boundary);
    req.Body = std::move(form.head);
    // Must be taken before the tail is added: at this point Body holds only the head, so its size
    // is the offset where the frame belongs.
    req.FrameAt = req.Body.size();
    req.Frame = *op.frameData;
    req.Body += form.tail;
    req.SetHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
  }
  // The token is asked for once per Run, so each retry sends the same one. Without an Authorizer
  // the header is left out.
  if (c.Authorizer) req.SetHeader("Authorization", "Bearer " + c.Authorizer->OAuthToken());
  if (!req.Header("User-Agent")) req.SetHeader("User-Agent", c.UserAgent);
  if (c.RequestInspector) c.RequestInspector(req);

  // Sending.
  SendOutcome sent = SendWithRetry(c, req, ctx);
  if (sent.failure) {
    // An answer can accompany the failure: if the deadline ends the wait after a 503, the error
    // carries status 503. Without an answer the status is 0.
    int status = sent.answer ? sent.answer->Response.StatusCode : 0;
    // The cast holds only because EndedByCaller has confirmed that the code is one of two CallErrc
    // values; any other code is reported as a transport failure.
    const CallErrc kind = EndedByCaller(*sent.failure) ? static_cast<CallErrc>(sent.failure->code.value())
                                                       : CallErrc::transport;
    DetailedError e = MakeDetailed(op, kFailureSending, kind, status, *sent.failure);
    answerOut = std::move(sent.answer);
    return e;
  }
  answerOut = std::move(sent.answer);
  HttpAnswer& ans = *answerOut;

  // Status check.
  int sc = ans.Response.StatusCode;
  if (std::find(op.accepted.begin(), op.accepted.end(), sc) == op.accepted.end()) {
    auto se = DecodeServiceError(ans);
    // se->Text() must be read here, before se is moved into e.Service below. If the body could not
    // be decoded, the decoding error takes its place as the original error.
    DetailedError e = MakeDetailed(op, kFailureResponding, CallErrc::rejected, sc,
                                   se ? tutil::Error(se->Text()) : se.error());
    if (se) e.Service = std::move(*se);
    e.ServiceBody = ans.Body;
    return e;
  }
  return std::nullopt;
}

std::optional<DetailedError> DecodeAnswerText(const Operation& op, const HttpAnswer& ans,
                                              const std::function<tutil::Status(std::string_view)>& decode) {
  int sc = ans.Response.StatusCode;
  // Tested before the body is looked at: a partly read body could pass as blank or fail as bad
  // JSON and hide the real cause.
  if (ans.BodyError)
    return MakeDetailed(op, kFailureResponding, CallErrc::bad_answer, sc,
                        tutil::Error("failed to read the answer body", *ans.BodyError));
  std::string_view body;
  // A blank body is a success: decode is not called, so the caller's record stays as it was.
  if (BodyIsBlank(ans.Body, body)) return std::nullopt;
  auto st = decode(body);
  if (!st) {
    return MakeDetailed(op, kFailureResponding, CallErrc::bad_answer, sc,
                        tutil::Error(tutil::Sprintf("Error occurred unmarshalling JSON - Error = '%v' JSON = '%s'",
                                                    st.error(), tutil::Excerpt(body))));
  }
  return std::nullopt;
}

}  // namespace pipeline

}  // namespace zindorapisv2
