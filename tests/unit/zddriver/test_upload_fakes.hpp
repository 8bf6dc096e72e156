// A driver whose REST clients send through a scripted in-process transport that lives on the fake
// clock: an answer, a refused connection, or a request that runs into its deadline (virtual time
// moves forward by the whole deadline). Nothing leaves the process.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_state.hpp"
#include "capture/dispatcher.hpp"
#include "test_driver_fixture.hpp"
#include "zddriver/service_calls.hpp"
#include "zindor-apis-v2/deviceapi/deviceapi.hpp"
#include "zindor-apis-v2/feedapi/feedapi.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace roadtest {

using namespace std::chrono_literals;
namespace api = zindorapisv2;

struct Step {
  enum Kind { Answer, Timeout, Refused } kind = Answer;
  int status = 200;
  std::string body = R"({"WasAccepted":true})";
  std::vector<std::pair<std::string, std::string>> headers{};  // beyond Content-Type
  tutil::Duration after{0};  // an answer comes after this long (a slow link)
  static Step Ok() { return {}; }
  static Step Reject(const std::string& reason) { return {Answer, 200, R"({"RejectReason":")" + reason + R"("})"}; }
  static Step Status(int sc) { return {Answer, sc, R"({"Code":"Err","Message":"failed"})"}; }
  static Step TimesOut() { return {Timeout, 0, ""}; }
  // Accepted, after d (or a time-out when the request's deadline comes first).
  static Step AcceptedAfter(tutil::Duration d) { return {Answer, 200, R"({"WasAccepted":true})", {}, d}; }
  static Step Refuse() { return {Refused, 0, ""}; }
};

class ScriptedSender final : public api::HttpSender {
 public:
  std::expected<api::HttpAnswer, tutil::Error> Send(const api::HttpRequest& req, tutil::Duration timeout,
                                                    const tutil::StopSignal* stop) override {
    Step s;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      timeouts_.push_back(timeout);
      bool ping = req.URL.find("/device/ping") != std::string::npos;
      auto& q = ping ? ping_ : steps_;
      if (!q.empty()) {
        s = q.front();
        q.pop_front();
      } else if (ping) {
        s = Step{Step::Answer, 200, "{}"};
      }
    }
    // Like a real transport, a wait on the link ends at once when the caller's stop fires.
    if (s.kind == Step::Timeout || (s.after > tutil::Duration::zero() && s.after >= timeout)) {
      if (!tutil::WaitFor(timeout, stop)) return canceled();
      return std::unexpected(tutil::Error("context deadline exceeded", api::CallErrc::deadline_exceeded));
    }
    if (s.after > tutil::Duration::zero() && !tutil::WaitFor(s.after, stop)) return canceled();
    if (s.kind == Step::Refused) {
      return std::unexpected(
          tutil::Error("dial tcp 127.0.0.1:9: connect: connection refused", api::CallErrc::transport));
    }
    api::HttpAnswer a;
    a.Response.StatusCode = s.status;
    a.Response.Headers = {{"Content-Type", "application/json"}};
    a.Response.Headers.insert(a.Response.Headers.end(), s.headers.begin(), s.headers.end());
    a.Body = s.body;
    return a;
  }
  void Push(Step s) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
  }
  void PushPing(Step s) {
    std::lock_guard lk(mu_);
    ping_.push_back(std::move(s));
  }
  // Upload requests (preview-set and frame-set), in order.
  std::vector<api::HttpRequest> Uploads() const {
    std::lock_guard lk(mu_);
    std::vector<api::HttpRequest> out;
    for (const auto& r : requests_)
      if (r.URL.find("frame-set") != std::string::npos || r.URL.find("preview-set") != std::string::npos)
        out.push_back(r);
    return out;
  }
  std::vector<tutil::Duration> UploadTimeouts() const {
    std::lock_guard lk(mu_);
    std::vector<tutil::Duration> out;
    for (size_t i = 0; i < requests_.size(); i++)
      if (requests_[i].URL.find("/device/ping") == std::string::npos) out.push_back(timeouts_[i]);
    return out;
  }
  int Pings() const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& r : requests_) n += r.URL.find("/device/ping") != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Step> steps_, ping_;
  std::vector<api::HttpRequest> requests_;
  std::vector<tutil::Duration> timeouts_;

  static std::unexpected<tutil::Error> canceled() {
    return std::unexpected(tutil::Error("context canceled", api::CallErrc::canceled));
  }
};

// Turns "a%20b+c" into "a b c". A '%' with fewer than two characters after it is copied as it
// stands; otherwise hex digits must follow, because std::stoi throws when it finds none.
inline std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Decoded value of a query key in a request URL (absent when the key is).
inline std::optional<std::string> QueryValue(const api::HttpRequest& r, const std::string& key) {
  auto q = r.URL.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string rest = r.URL.substr(q + 1);
  size_t pos = 0;
  // The bound includes rest.size(), where substr still yields an empty string, so a query ending
  // in '&' gets one last empty piece. For "a=1&" the second pass starts at 4, the size.
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq);
    // The first match wins and the key is compared undecoded. A key without '=' gives an empty
    // string, which differs from the absent result.
    if (k == key) return eq == std::string::npos ? std::string() : PercentDecode(kv.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

class RoadTest : public drivertest::DriverTest {
 protected:
  capture::CaptureStateScope captureState;  // a fresh camera lease and failure counts
  std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();

  void SetUp() override {
    drivertest::DriverTest::SetUp();
    MarkRunning();
    auto ident = Provisioned("dev1", "tok1");
    api::DeviceAPIClient dc = *zddriver::newDeviceClient("http://127.0.0.1:9", ident);
    dc.Sender = sender;
    dc.RetryAttempts = 0;
    api::FeedAPIClient fc = *zddriver::newFeedClient("http://127.0.0.1:9", ident);
    fc.Sender = sender;
    fc.RetryAttempts = 0;
    d->clients.SetDeviceWithAuth(std::make_shared<const api::DeviceAPIClient>(dc));
    d->clients.SetFeedWithAuth(std::make_shared<const api::FeedAPIClient>(fc));
    d->conn.Record({.reached = true});
  }

  // A channel record of this driver with an image camera; the caller adjusts the camera.
  zddriver::SourceSinkPtr Channel(const std::string& channel, api::DeviceCameraConfig cam = {}) {
    auto ch = std::make_shared<zddriver::SourceSinkLifetimeState>(d);
    cam.Channel = channel;
    if (!cam.ConfigID) cam.ConfigID = "cfg-" + channel;
    if (!cam.SourceConfig) {
      api::DeviceSourceConfig src;
      src.SourceType = "Callback";
      cam.SourceConfig = src;
    }
    ch->camera.store(std::make_shared<const api::DeviceCameraConfig>(cam));
    ch->feedID.store("feed1");
    ch->feedID_Stable.store("feed1");
    return ch;
  }
  void SetConn(bool ok) { d->conn.Record({.reached = ok}); }
  int Count(const std::string& fragment) { return log->Count(fragment); }
  bool Has(const std::string& fragment) { return log->Contains(fragment); }
};

}  // namespace roadtest
