// Prints, for one frame of 1 MB and of 5 MB sent to a loopback TLS server, the time from
// uploadPayload's start to the accepted answer, the time of a plain curl upload of the same bytes
// to the same endpoint, and the resident memory of the uploading process: idle, peak while
// uploading, and the peak's growth over idle for each frame size.
//
// The receiving server runs in a forked child process, so that what it buffers (it keeps every
// request it receives) never counts in the figures; the plain curl uploads run as programs of
// their own as well. Peaks are the kernel's high-water mark (VmHWM, reset through
// /proc/self/clear_refs before each frame size); where that reset is refused the peak is sampled
// from VmRSS every 2 ms instead.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "support/http_test_server.hpp"
#include "tutil/files.hpp"
#include "tutil/process.hpp"
#include "zddriver/device_lifetime_state.hpp"
#include "zddriver/service_calls.hpp"
#include "zddriver/upload.hpp"
#include "zindor-apis-v2/models/models.hpp"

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

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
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

}  // namespace

int main() {
  // Everything stays on this machine.
  setenv("ZS_API_URL", "https://127.0.0.1:1", 1);
  setenv("ZS_STREAMS_URL", "https://127.0.0.1:1", 1);
  setenv("ZS_PROBE_ADDRESS", "127.0.0.1:1", 1);
  setenv("ZS_PROBE_FALLBACK_ADDRESS", "127.0.0.1:1", 1);
  std::signal(SIGPIPE, SIG_IGN);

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

  zddriver::DeviceLifetimeState* d = zddriver::NewZS(dir + "/pd");
  d->shouldRun.store(true);
  d->shouldRunWaitCh.store(tutil::NewStopSignal());
  zddriver::DeviceIdentity ident;
  ident.ZDID = "bench";
  ident.ZDToken = "bench-token";
  d->feedClientWithAuth.store(zddriver::newFeedClient(baseURL, ident));
  d->deviceClientWithAuth.store(zddriver::newDeviceClient(baseURL, ident));
  d->setZSConn(true, false);
  auto ch = std::make_shared<zddriver::SourceSinkLifetimeState>(d);
  zindorapisv2::DeviceCameraConfig cam;
  cam.Channel = "1";
  cam.ConfigID = "bench";
  ch->camera.store(std::make_shared<const zindorapisv2::DeviceCameraConfig>(cam));

  // Warm the connection once so that both sides compare steady-state uploads.
  (void)zddriver::uploadPayload(*ch, std::string(1024, 'w'), tutil::Now(), false, false);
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

  struct SizeFigures {
    size_t mb;
    long before;  // resident with the frame in memory, before its uploads
    long peak;
  };
  std::vector<SizeFigures> figures;
  const int kRuns = 5;
  for (size_t mb : {1u, 5u}) {
    std::string payload(mb * 1000 * 1000, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    payload[0] = '\xff', payload[1] = '\xd8';
    const std::string file = dir + "/frame.jpg";
    (void)tutil::WriteFile(file, payload);

    const long before = RssKiB();
    startPeak();
    std::vector<double> ours, theirs;
    for (int r = 0; r < kRuns; r++) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = zddriver::uploadPayload(*ch, payload, tutil::Now(), false, false);
      ours.push_back(Ms(std::chrono::steady_clock::now() - t0));
      if (!res.accepted) std::printf("upload not accepted: %s\n", res.error ? res.error->What().c_str() : "rejected");

      tutil::ProcessOptions po;
      po.args = {"curl", "-s", "-o", "/dev/null", "-H", "Expect:", "--cacert", cert, "-F", "frameData=@" + file + ";type=image/jpeg",
                 baseURL + "/api/v2/frame-set?zdchannel=1"};
      po.timeLimit = std::chrono::seconds(60);
      auto c0 = std::chrono::steady_clock::now();
      auto pr = tutil::RunProcess(po);
      theirs.push_back(Ms(std::chrono::steady_clock::now() - c0));
      (void)pr;
    }
    figures.push_back({mb, before, readPeak()});
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    std::printf("%zu MB frame: uploadPayload median %.1f ms (min %.1f), curl median %.1f ms (min %.1f), %d runs\n", mb,
                ours[kRuns / 2], ours[0], theirs[kRuns / 2], theirs[0], kRuns);
  }
  if (!useHwm) {
    sampling.store(false);
    sampler.join();
  }
  long peak = 0;
  for (const auto& f : figures) peak = std::max(peak, f.peak);
  std::printf("resident memory while uploading (peak): %ld KiB (%s)\n", peak,
              useHwm ? "high-water mark" : "sampled every 2 ms");
  for (const auto& f : figures) {
    const long frameKiB = static_cast<long>(f.mb * 1000 * 1000 / 1024);
    std::printf("%zu MB frame: peak %ld KiB, growth over idle %ld KiB (the frame itself %ld KiB; beyond it %ld KiB)\n",
                f.mb, f.peak, f.peak - idleRss, frameKiB, f.peak - f.before);
  }
  server.Finish();
  (void)tutil::RemoveAll(dir);
  return 0;
}
