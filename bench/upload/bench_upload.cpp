// Prints, for frames of 1 MB and of 5 MB sent to a loopback TLS server, the time from
// uploadPayload's start to the accepted answer beside the time a long-lived libcurl client takes
// to send the same bytes from memory to the same endpoint (one easy handle kept across frames,
// so its connection stays open as ours does), wall and CPU time (the process's, which the server
// does not share), and the resident memory of the uploading process: idle, peak while uploading,
// and the peak's growth over idle for each frame size.
//   bench_upload [rounds] [uploads per round]
// The two sides take turns upload by upload; a round's figure is each side's median of its
// uploads. Lines "ROW<TAB>figure<TAB>unit<TAB>ours<TAB>anchor" carry each round's figures for
// scripts/bench.sh. The program is linked as the worker is (its allocator and settings).
//
// The receiving server runs in a forked child process, so that what it buffers (it keeps every
// request it receives) never counts in the figures. Peaks are the kernel's high-water mark
// (VmHWM, reset through /proc/self/clear_refs before each frame size), taken in a phase of their
// own with our uploads only; where that reset is refused the peak is sampled from VmRSS every
// 2 ms instead.
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/worker_settings.hpp"
#include "support/http_test_server.hpp"
#include "tutil/files.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/service_calls.hpp"
#include "zddriver/upload.hpp"
#include "zindor-apis-v2/client/client.hpp"
#include "zindor-apis-v2/models/models.hpp"
#include "zsw/allocator.hpp"

namespace {

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}
long RssKiB() { return StatusKiB("VmRSS:"); }
long HwmKiB() { return StatusKiB("VmHWM:"); }

// Resets VmHWM to the current resident size; false when the kernel refuses.
bool ResetHighWaterMark() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and CPU milliseconds of one call.
struct Times {
  double wall, cpu;
};
template <typename F>
Times Time(F&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = ProcessCpuMs();
  fn();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
          ProcessCpuMs() - c0};
}

bool WriteAllFd(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAllFd(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The receiving side in a child process of its own: a loopback TLS server that accepts every
// frame. It lives until the parent closes its end of the control pipe (or exits).
struct ServerProcess {
  pid_t pid = -1;
  int control = -1;  // parent's write end; closing it ends the child
  int port = 0;

  // Forks before this process starts any thread. The certificate to trust is written to certPath.
  bool Start(const std::string& certPath) {
    int ready[2], ctl[2];
    if (::pipe(ready) != 0 || ::pipe(ctl) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(ready[0]);
      ::close(ctl[1]);
      int p = 0;
      {
        testsupport::HttpTestServer::Options opts;
        opts.tls = true;
        testsupport::HttpTestServer srv(opts);
        srv.SetHandler([](const testsupport::TestRequest&) {
          return testsupport::TestResponse::Json(200, R"({"WasAccepted":true,"WasStored":true})");
        });
        if (srv.WriteCertificate(certPath)) p = srv.Port();
        (void)WriteAllFd(ready[1], &p, sizeof p);
        ::close(ready[1]);
        // Drops the recorded requests now and then (nobody reads them) until the parent is done.
        pollfd pf{ctl[0], POLLIN, 0};
        while (p != 0) {
          int rc = ::poll(&pf, 1, 200);
          if (rc < 0 && errno != EINTR) break;
          if (rc > 0) break;  // EOF or error: the parent closed its end
          srv.ClearRequests();
        }
        srv.Stop();
      }
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(ctl[0]);
    control = ctl[1];
    bool ok = ReadAllFd(ready[0], &port, sizeof port) && port != 0;
    ::close(ready[0]);
    return ok;
  }

  void Finish() {
    if (control >= 0) ::close(control);
    control = -1;
    if (pid > 0) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
  }
};

// The anchor: one libcurl easy handle kept across frames, posting the multipart body our upload
// sends (the same layout, headers and bytes) straight from memory through a read callback.
class CurlClient {
 public:
  CurlClient(std::string url, std::string cert) : url_(std::move(url)), cert_(std::move(cert)) { h_ = curl_easy_init(); }
  ~CurlClient() { curl_easy_cleanup(h_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  bool Upload(std::string_view frame) {
    std::string boundary;
    auto form = zindorapisv2::pipeline::BuildMultipartAround("frameData", "frameData", "image/jpeg", boundary);
    Body body{{form.head, frame, form.tail}};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
    headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
    headers = curl_slist_append(headers, "Expect:");
    std::string answer;
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_CAINFO, cert_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.Size()));
    curl_easy_setopt(h_, CURLOPT_READFUNCTION, &Body::Read);
    curl_easy_setopt(h_, CURLOPT_READDATA, &body);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(h_);
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return rc == CURLE_OK && status == 200;
  }

 private:
  struct Body {
    std::string_view parts[3];
    size_t part = 0, at = 0;
    size_t Size() const { return parts[0].size() + parts[1].size() + parts[2].size(); }
    static size_t Read(char* out, size_t size, size_t n, void* user) {
      auto* b = static_cast<Body*>(user);
      size_t want = size * n, got = 0;
      while (got < want && b->part < 3) {
        std::string_view p = b->parts[b->part];
        size_t k = std::min(want - got, p.size() - b->at);
        std::memcpy(out + got, p.data() + b->at, k);
        got += k;
        b->at += k;
        if (b->at == p.size()) b->part++, b->at = 0;
      }
      return got;
    }
  };
  static size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  }
  std::string url_, cert_;
  CURL* h_ = nullptr;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string Spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f/%.2f/%.2f", v.front(), v[v.size() / 2], v.back());
  return buf;
}

std::string MakeFrame(size_t mb) {
  std::string payload(mb * 1000 * 1000, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  payload[0] = '\xff', payload[1] = '\xd8';
  return payload;
}

// Rounds of `perRound` uploads of an mb-MB frame, ours and the anchor's in turn: a ROW line of
// wall and one of CPU time per round (each side's median), then min/median/max over the rounds.
void CompareUploads(zddriver::SourceSinkLifetimeState& ch, CurlClient& anchor, size_t mb, int rounds, int perRound) {
  const std::string payload = MakeFrame(mb);
  std::vector<double> oursWall, anchorWall, oursCpu, anchorCpu;
  for (int r = 0; r < rounds; r++) {
    std::vector<double> ow, aw, oc, ac;
    for (int k = 0; k < perRound; k++) {
      zddriver::UploadResult res;
      Times o = Time([&] { res = zddriver::uploadPayload(ch, payload, tutil::Now(), zddriver::UploadAs::FeedFrame); });
      if (!res.accepted)
        std::printf("upload not accepted: %s\n", res.error ? res.error->What().c_str() : "rejected");
      bool anchorOk = false;
      Times a = Time([&] { anchorOk = anchor.Upload(payload); });
      if (!anchorOk) std::printf("the libcurl client's upload failed\n");
      ow.push_back(o.wall), oc.push_back(o.cpu), aw.push_back(a.wall), ac.push_back(a.cpu);
    }
    oursWall.push_back(Median(ow)), anchorWall.push_back(Median(aw));
    oursCpu.push_back(Median(oc)), anchorCpu.push_back(Median(ac));
    std::printf("ROW\tframe upload %zu MB, wall\tms\t%.3f\t%.3f\n", mb, oursWall.back(), anchorWall.back());
    std::printf("ROW\tframe upload %zu MB, CPU\tms\t%.3f\t%.3f\n", mb, oursCpu.back(), anchorCpu.back());
  }
  std::printf("%zu MB frame (min/median/max of %d rounds of %d): uploadPayload wall %s ms, CPU %s ms; "
              "libcurl client wall %s ms, CPU %s ms\n",
              mb, rounds, perRound, Spread(oursWall).c_str(), Spread(oursCpu).c_str(), Spread(anchorWall).c_str(),
              Spread(anchorCpu).c_str());
}

// The resident memory of one frame size's uploads.
struct SizeFigures {
  size_t mb;
  long before;  // resident with the frame in memory, before its uploads
  long peak;
};

void PrintPeaks(const std::vector<SizeFigures>& figures, long idleRss, const char* how) {
  long peak = 0;
  for (const auto& f : figures) peak = std::max(peak, f.peak);
  std::printf("resident memory while uploading (peak): %ld KiB (%s)\n", peak, how);
  for (const auto& f : figures) {
    const long frameKiB = static_cast<long>(f.mb * 1000 * 1000 / 1024);
    std::printf("%zu MB frame: peak %ld KiB, growth over idle %ld KiB (the frame itself %ld KiB; beyond it %ld KiB)\n",
                f.mb, f.peak, f.peak - idleRss, frameKiB, f.peak - f.before);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int perRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // Everything stays on this machine.
  setenv("ZS_API_URL", "https://127.0.0.1:1", 1);
  setenv("ZS_STREAMS_URL", "https://127.0.0.1:1", 1);
  setenv("ZS_PROBE_ADDRESS", "127.0.0.1:1", 1);
  setenv("ZS_PROBE_FALLBACK_ADDRESS", "127.0.0.1:1", 1);
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("allocator: %s\n", zsw::UsingJemalloc() ? zsw::kJemallocSettings : "the C library's");

  char tmpl[] = "/tmp/bench_upload_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string cert = dir + "/server.pem";
  ServerProcess server;
  if (!server.Start(cert)) {
    std::printf("the loopback server process did not start\n");
    server.Finish();
    (void)tutil::RemoveAll(dir);
    return 1;
  }
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  const std::string baseURL = "https://127.0.0.1:" + std::to_string(server.port);

  settings::WorkerSettings workerSettings;
  workerSettings.SetDataDir(dir + "/pd");
  zddriver::DeviceLifetimeState* d = zddriver::NewZS(workerSettings);
  d->run.Begin();
  zddriver::DeviceIdentity ident;
  ident.ZDID = "bench";
  ident.ZDToken = "bench-token";
  d->clients.SetFeedWithAuth(zddriver::newFeedClient(baseURL, ident));
  d->clients.SetDeviceWithAuth(zddriver::newDeviceClient(baseURL, ident));
  d->conn.Record({.reached = true});
  auto ch = std::make_shared<zddriver::SourceSinkLifetimeState>(d);
  zindorapisv2::DeviceCameraConfig cam;
  cam.Channel = "1";
  cam.ConfigID = "bench";
  ch->camera.store(std::make_shared<const zindorapisv2::DeviceCameraConfig>(cam));

  // Warm the connection once so that both sides compare steady-state uploads.
  (void)zddriver::uploadPayload(*ch, std::string(1024, 'w'), tutil::Now(), zddriver::UploadAs::FeedFrame);
  const long idleRss = RssKiB();
  std::printf("resident memory idle: %ld KiB\n", idleRss);

  // Peak by the kernel's high-water mark, or by sampling where it cannot be reset.
  const bool useHwm = ResetHighWaterMark();
  std::atomic<bool> sampling{!useHwm};
  std::atomic<long> sampled{0};
  std::thread sampler;
  if (!useHwm) {
    sampler = std::thread([&] {
      while (sampling.load()) {
        long r = RssKiB();
        long p = sampled.load();
        while (r > p && !sampled.compare_exchange_weak(p, r)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  auto startPeak = [&] {
    if (useHwm) {
      (void)ResetHighWaterMark();
    } else {
      sampled.store(RssKiB());
    }
  };
  auto readPeak = [&] { return useHwm ? HwmKiB() : sampled.load(); };

  // Timing: the two sides in turn, upload by upload, round by round.
  CurlClient anchor(baseURL + "/api/v2/frame-set?zdchannel=1", cert);
  (void)anchor.Upload(std::string(1024, 'w'));  // its connection too is open before the first figure
  for (size_t mb : {1u, 5u}) CompareUploads(*ch, anchor, mb, rounds, perRound);

  // Memory: our uploads alone.
  std::vector<SizeFigures> figures;
  for (size_t mb : {1u, 5u}) {
    const std::string payload = MakeFrame(mb);
    const long before = RssKiB();
    startPeak();
    for (int k = 0; k < 3; k++) (void)zddriver::uploadPayload(*ch, payload, tutil::Now(), zddriver::UploadAs::FeedFrame);
    figures.push_back({mb, before, readPeak()});
  }
  if (!useHwm) {
    sampling.store(false);
    sampler.join();
  }
  PrintPeaks(figures, idleRss, useHwm ? "high-water mark" : "sampled every 2 ms");
  server.Finish();
  (void)tutil::RemoveAll(dir);
  return 0;
}
