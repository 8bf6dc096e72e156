// The REST pipeline's handling of answers: statuses, Retry-After (seconds and HTTP dates), the
// service error body and the decoding of an accepted answer, with a frame upload's multipart
// body read back in pieces of any size. The sender plays answers taken from the input on the
// fake clock. No call may wait past its deadline or send more than its tries, and the pieces must
// add up to the whole body.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "tutil/clock.hpp"
#include "tutil/timefmt.hpp"
#include "zindor-apis-v2/client/client.hpp"

using fuzzcheck::Check;
using namespace zindorapisv2;

namespace {

// Plays a made-up service against the request pipeline and checks what the pipeline sends and how
// long it waits. The fuzz entry point cuts its input into a script of answers, a list of read
// sizes, a retry count, a deadline and a frame, then runs one operation through a client whose
// sender is the scripted one. Each send first reads the request body back in pieces, then yields
// the next scripted answer or a transport error. Afterwards the entry point compares the sender's
// count and the fake clock with the limits, and decodes any answer left.
struct Scripted {
  bool transportFailure = false;
  HttpAnswer answer;
};

class ScriptSender final : public HttpSender {
 public:
  ScriptSender(std::vector<Scripted> script, std::vector<size_t> pieces)
      : script_(std::move(script)), pieces_(std::move(pieces)) {}

  std::expected<HttpAnswer, tutil::Error> Send(const HttpRequest& req, tutil::Duration,
                                               const tutil::StopSignal*) override {
    // The body in pieces, as the transport reads it.
    const std::string whole = req.WholeBody();
    std::string read;
    size_t at = 0, k = 0;
    std::vector<char> buf;
    while (at < req.BodySize()) {
      // The index starts again at 0 on each send, so every try is read with the same sizes. With
      // pieces 3 and 5 a body of 10 bytes is asked for as 3, 5 and 3, and the last read may return
      // only 2.
      size_t n = pieces_.empty() ? 4096 : std::max<size_t>(1, pieces_[k++ % pieces_.size()]);
      buf.resize(n);
      size_t got = req.ReadBody(at, buf.data(), n);
      Check(got > 0 && got <= n, "a piece of the body");
      read.append(buf.data(), got);
      at += got;
    }
    Check(read == whole && whole.size() == req.BodySize(), "the pieces add up to the whole body");
    char none;
    Check(req.ReadBody(req.BodySize(), &none, 1) == 0, "nothing past the end of the body");

    // Counted before the outcome is chosen, so sends that end in a transport error count as tries
    // too.
    sent++;
    if (script_.empty()) return std::unexpected(tutil::Error("no answer", CallErrc::transport));
    // The last entry repeats once the script runs out: with two entries, the third and later sends
    // get the second again. The empty script has returned above, so size() - 1 cannot wrap.
    Scripted s = script_[std::min(next_++, script_.size() - 1)];
    if (s.transportFailure) return std::unexpected(tutil::Error("refused", CallErrc::transport));
    return s.answer;
  }
  int sent = 0;

 private:
  std::vector<Scripted> script_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const tutil::Time start = tutil::FromCivilUTC(2024, 5, 1, 10, 0, 0);
  // Must be in place before the run, since the time waited is later measured as Now() minus start.
  tutil::ScopedFakeClock clock(start);

  std::vector<Scripted> script(in.ConsumeIntegralInRange<size_t>(0, 5));
  for (Scripted& s : script) {
    s.transportFailure = in.ConsumeBool();
    s.answer.Response.StatusCode = in.ConsumeIntegralInRange<int>(0, 999);
    const size_t headers = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < headers; i++) {
      static constexpr const char* kNames[] = {"Retry-After", "Content-Type", "retry-after", "X-Other"};
      std::string name = in.ConsumeBool() ? in.PickValueInArray(kNames) : in.ConsumeRandomLengthString(16);
      s.answer.Response.Headers.emplace_back(std::move(name), in.ConsumeRandomLengthString(64));
    }
    s.answer.Body = in.ConsumeRandomLengthString(4096);
  }
  std::vector<size_t> pieces(in.ConsumeIntegralInRange<size_t>(0, 4));
  for (size_t& p : pieces) p = in.ConsumeIntegralInRange<size_t>(1, 300);
  const int retries = in.ConsumeIntegralInRange<int>(0, 4);
  const tutil::Duration deadline = std::chrono::seconds(in.ConsumeIntegralInRange<int>(0, 600));
  const bool upload = in.ConsumeBool();
  // Takes whatever input is left, so it has to stay the last value drawn.
  const std::string frame = in.ConsumeRemainingBytesAsString();

  auto sender = std::make_shared<ScriptSender>(std::move(script), std::move(pieces));
  BaseClient c = NewWithBaseURI("http://127.0.0.1:9/base");
  c.Sender = sender;
  c.RetryAttempts = retries;
  c.Authorizer = std::make_shared<StaticTokenProvider>("tok");

  pipeline::Operation op;
  op.client = "zindorapisv2.DeviceAPIClient";
  op.name = upload ? "FrameSet" : "Ping";
  op.method = "POST";
  op.path = upload ? "/api/v2/feed/frame" : "/api/v2/device/ping";
  op.accepted = {200};
  // Only a view is stored, so frame must outlive the run.
  if (upload) op.frameData = std::string_view(frame);
  else op.jsonBody = "{}";

  std::optional<HttpAnswer> ans;
  auto err = pipeline::Run(c, op, deadline, nullptr, ans);
  // One first try plus the retries: with retries at 4, at most 5 sends.
  Check(sender->sent <= 1 + retries, "no more tries than allowed");
  Check(tutil::Sub(tutil::Now(), start) <= deadline, "no wait past the deadline",
        tutil::FormatDuration(tutil::Sub(tutil::Now(), start)));
  if (err) {
    (void)err->Text();
  } else if (ans) {
    DevicePingResponse rec;
    // A body that doesn't decode is an accepted outcome; only its error text is built, to exercise
    // that path.
    if (auto e = pipeline::DecodeAnswer(op, *ans, rec)) (void)e->Text();
  }
  return 0;
}
