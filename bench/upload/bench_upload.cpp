// Prints, for one frame of 1 MB and of 5 MB sent to a loopback TLS server, the time from
// uploadPayload's start to the accepted answer, the time of a plain curl upload of the same bytes
// to the same endpoint, and this process's resident memory while idle and while uploading.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
  // Everything stays on this machine.
  setenv("ZS_API_URL", "https://127.0.0.1:1", 1);
  setenv("ZS_STREAMS_URL", "https://127.0.0.1:1", 1);
  setenv("ZS_PROBE_ADDRESS", "127.0.0.1:1", 1);
  setenv("ZS_PROBE_FALLBACK_ADDRESS", "127.0.0.1:1", 1);

  char tmpl[] = "/tmp/bench_upload_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  testsupport::HttpTestServer srv(testsupport::HttpTestServer::Options{.tls = true});
  srv.SetHandler([](const testsupport::TestRequest&) {
    return testsupport::TestResponse::Json(200, R"({"WasAccepted":true,"WasStored":true})");
  });
  const std::string cert = dir + "/server.pem";
  srv.WriteCertificate(cert);
  setenv("SSL_CERT_FILE", cert.c_str(), 1);

  zddriver::DeviceLifetimeState* d = zddriver::NewZS(dir + "/pd");
  d->shouldRun.store(true);
  d->shouldRunWaitCh.store(tutil::NewStopSignal());
  zddriver::DeviceIdentity ident;
  ident.ZDID = "bench";
  ident.ZDToken = "bench-token";
  d->feedClientWithAuth.store(zddriver::newFeedClient(srv.BaseURL(), ident));
  d->deviceClientWithAuth.store(zddriver::newDeviceClient(srv.BaseURL(), ident));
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

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      long r = RssKiB();
      long p = peak.load();
      while (r > p && !peak.compare_exchange_weak(p, r)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const int kRuns = 5;
  for (size_t mb : {1u, 5u}) {
    std::string payload(mb * 1000 * 1000, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    payload[0] = '\xff', payload[1] = '\xd8';
    const std::string file = dir + "/frame.jpg";
    (void)tutil::WriteFile(file, payload);

    std::vector<double> ours, theirs;
    for (int r = 0; r < kRuns; r++) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = zddriver::uploadPayload(*ch, payload, tutil::Now(), false, false);
      ours.push_back(Ms(std::chrono::steady_clock::now() - t0));
      if (!res.accepted) std::printf("upload not accepted: %s\n", res.error ? res.error->What().c_str() : "rejected");

      tutil::ProcessOptions po;
      po.args = {"curl", "-s", "-o", "/dev/null", "-H", "Expect:", "--cacert", cert, "-F", "frameData=@" + file + ";type=image/jpeg",
                 srv.BaseURL() + "/api/v2/frame-set?zdchannel=1"};
      po.timeLimit = std::chrono::seconds(60);
      auto c0 = std::chrono::steady_clock::now();
      auto pr = tutil::RunProcess(po);
      theirs.push_back(Ms(std::chrono::steady_clock::now() - c0));
      (void)pr;
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    std::printf("%zu MB frame: uploadPayload median %.1f ms (min %.1f), curl median %.1f ms (min %.1f), %d runs\n", mb,
                ours[kRuns / 2], ours[0], theirs[kRuns / 2], theirs[0], kRuns);
  }
  sampling.store(false);
  sampler.join();
  std::printf("resident memory while uploading (peak): %ld KiB\n", peak.load());
  (void)tutil::RemoveAll(dir);
  return 0;
}
