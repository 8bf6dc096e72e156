// Prints the time encodeJpeg takes for a 1920x1080 YUYV frame and a 1280x720 Motion-JPEG frame,
// beside the time libjpeg-turbo alone needs for the same decode and encode with the same
// settings (quality 92, baseline, 4:2:2, the same DCT), and the ratio of the two; wall and CPU
// time of the calling thread. Before timing, it checks that both sides give the very same bytes:
// a bench whose anchor does other work (another DCT, other tables) would compare nothing.
//   bench_jpeg [rounds] [iterations per round]
// The two sides take turns call by call, so that a change in the machine's load falls on both; a
// round's figure is each side's median of its calls. Lines "ROW<TAB>figure<TAB>unit<TAB>ours<TAB>
// anchor" carry each round's figures for scripts/bench.sh. Linked as the worker is (its allocator
// and settings), since encodeJpeg allocates its output.
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "capture/jpeg.hpp"
#include "zsw/allocator.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Times {
  double wall, cpu;
};

Times Time(const std::function<void()>& fn) {
  auto a = Clock::now();
  double c = ThreadCpuMs();
  fn();
  return {std::chrono::duration<double, std::milli>(Clock::now() - a).count(), ThreadCpuMs() - c};
}

std::string Spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f/%.3f/%.3f", v.front(), v[v.size() / 2], v.back());
  return buf;
}

// Where two outputs first differ, or -1 when they are the same bytes.
long FirstDifference(const Bytes& a, const Bytes& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// Rounds of `iterations` calls of ours and the anchor in turn, after one call of each whose
// outputs must be equal; prints ROW lines per round (wall, CPU) and min/median/max over the
// rounds. False when the outputs differ or a call failed.
bool Compare(const char* what, int rounds, int iterations, const std::function<Bytes()>& ours,
             const std::function<Bytes()>& anchor) {
  const Bytes mine = ours(), theirs = anchor();
  if (mine.empty() || theirs.empty()) {
    std::printf("%s: an encode failed\n", what);
    return false;
  }
  if (long at = FirstDifference(mine, theirs); at >= 0) {
    std::printf("%s: outputs differ at byte %ld (encodeJpeg %zu bytes, libjpeg-turbo alone %zu bytes)\n", what, at,
                mine.size(), theirs.size());
    return false;
  }
  std::printf("%s: both give the same %zu bytes\n", what, mine.size());
  std::vector<double> ow, aw, oc, ac, rw, rc;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> tow, taw, toc, tac;
    for (int i = 0; i < iterations; ++i) {
      Times o = Time([&] { ok = !ours().empty() && ok; });
      Times a = Time([&] { ok = !anchor().empty() && ok; });
      tow.push_back(o.wall), toc.push_back(o.cpu), taw.push_back(a.wall), tac.push_back(a.cpu);
    }
    ow.push_back(Median(tow)), aw.push_back(Median(taw)), oc.push_back(Median(toc)), ac.push_back(Median(tac));
    rw.push_back(ow.back() / aw.back()), rc.push_back(oc.back() / ac.back());
    std::printf("ROW\t%s, wall\tms\t%.3f\t%.3f\n", what, ow.back(), aw.back());
    std::printf("ROW\t%s, CPU\tms\t%.3f\t%.3f\n", what, oc.back(), ac.back());
  }
  std::printf("%s (min/median/max of %d rounds of %d):\n", what, rounds, iterations);
  std::printf("  wall: encodeJpeg %s ms, libjpeg-turbo alone %s ms, ratio %s\n", Spread(ow).c_str(),
              Spread(aw).c_str(), Spread(rw).c_str());
  std::printf("  CPU:  encodeJpeg %s ms, libjpeg-turbo alone %s ms, ratio %s\n", Spread(oc).c_str(),
              Spread(ac).c_str(), Spread(rc).c_str());
  return ok;
}

Bytes MakeYUYV(int w, int h) {
  Bytes f(static_cast<std::size_t>(w) * h * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += 2) {
      std::size_t i = (static_cast<std::size_t>(y) * w + x) * 2;
      f[i] = static_cast<unsigned char>(16 + (x * 200 / w) + ((x ^ y) & 7));
      f[i + 1] = static_cast<unsigned char>(64 + (y * 128 / h));
      f[i + 2] = static_cast<unsigned char>(16 + ((x + 1) * 200 / w) + ((x * y) & 3));
      f[i + 3] = static_cast<unsigned char>(192 - (x * 128 / w));
    }
  return f;
}

// A Motion-JPEG frame as webcams send it: a 4:2:2 JPEG without its DHT segments.
Bytes MakeMotionJpeg(int w, int h) {
  Bytes rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
      rgb[i] = static_cast<unsigned char>(x * 255 / w);
      rgb[i + 1] = static_cast<unsigned char>(y * 255 / h);
      rgb[i + 2] = static_cast<unsigned char>(((x / 16) ^ (y / 16)) & 1 ? 200 : 40);
    }
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_422, 80, 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(c);
  Bytes stripped(jpeg.begin(), jpeg.begin() + 2);
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    std::size_t len = (static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
    if (jpeg[i + 1] != 0xC4) stripped.insert(stripped.end(), jpeg.begin() + i, jpeg.begin() + i + 2 + len);
    i += 2 + len;
  }
  stripped.insert(stripped.end(), jpeg.begin() + i, jpeg.end());
  return stripped;
}

struct Planes {
  Bytes storage;
  unsigned char* p[3]{};
  int strides[3]{};
  Planes(int w, int h, int ss) {
    unsigned long s0 = tjPlaneSizeYUV(0, w, 0, h, ss), s1 = tjPlaneSizeYUV(1, w, 0, h, ss);
    storage.resize(s0 + 2 * s1);
    p[0] = storage.data();
    p[1] = p[0] + s0;
    p[2] = p[1] + s1;
    for (int i = 0; i < 3; ++i) strides[i] = tjPlaneWidth(i, w, ss);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Benchmarks never reach a real endpoint.
  setenv("ZS_API_URL", "https://127.0.0.1:9", 1);
  setenv("ZS_STREAMS_URL", "https://127.0.0.1:9", 1);
  setenv("ZS_PROBE_ADDRESS", "127.0.0.1:9", 1);
  setenv("ZS_PROBE_FALLBACK_ADDRESS", "127.0.0.1:9", 1);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  std::printf("allocator: %s\n", zsw::UsingJemalloc() ? zsw::kJemallocSettings : "the C library's");

  tjhandle c = tjInitCompress();
  tjhandle d = tjInitDecompress();
  Bytes out(tjBufSize(1920, 1080, TJSAMP_422));
  // The anchor's encode: 4:2:2 planes into the ready output buffer, never reallocated. TurboJPEG
  // takes the fast integer DCT below quality 96 by itself, as encodeJpeg's YUYV path does.
  auto compressPlanes = [&](const Planes& planes, int w, int h) {
    unsigned char* buf = out.data();
    unsigned long size = out.size();
    const unsigned char* src[3] = {planes.p[0], planes.p[1], planes.p[2]};
    if (tjCompressFromYUVPlanes(c, src, w, planes.strides, h, TJSAMP_422, &buf, &size, capture::kJpegQuality,
                                TJFLAG_NOREALLOC) != 0)
      return Bytes();
    return Bytes(buf, buf + size);
  };
  auto encoded = [](tutil::Result<capture::Bytes> r) { return r ? Bytes(r->begin(), r->end()) : Bytes(); };
  bool ok = true;

  {  // 1920x1080 YUYV
    const int w = 1920, h = 1080;
    Bytes frame = MakeYUYV(w, h);
    // The anchor: the packed frame already split into planes, compressed into a ready buffer.
    Planes planes(w, h, TJSAMP_422);
    for (std::size_t i = 0; i < frame.size() / 4; ++i) {
      planes.p[0][2 * i] = frame[4 * i];
      planes.p[1][i] = frame[4 * i + 1];
      planes.p[0][2 * i + 1] = frame[4 * i + 2];
      planes.p[2][i] = frame[4 * i + 3];
    }
    ok = Compare(
             "YUYV 1920x1080 -> JPEG q92 4:2:2", rounds, iterations,
             [&] { return encoded(capture::encodeJpeg(frame, w, h, capture::kPixelFormatYUYV)); },
             [&] { return compressPlanes(planes, w, h); }) &&
         ok;
  }

  {  // 1280x720 Motion-JPEG
    const int w = 1280, h = 720;
    Bytes frame = MakeMotionJpeg(w, h);
    // The anchor: libjpeg-turbo decodes the table-less frame (it falls back to the default tables
    // itself) into planes and encodes them again, with no copies around it.
    Planes planes(w, h, TJSAMP_422);
    ok = Compare(
             "Motion-JPEG 1280x720 -> JPEG q92", rounds, iterations,
             [&] { return encoded(capture::encodeJpeg(frame, w, h, capture::kPixelFormatMJPG)); },
             [&] {
               if (tjDecompressToYUVPlanes(d, frame.data(), frame.size(), planes.p, w, planes.strides, h, 0) != 0)
                 return Bytes();
               return compressPlanes(planes, w, h);
             }) &&
         ok;
  }

  tjDestroy(c);
  tjDestroy(d);
  if (!ok) {
    std::fprintf(stderr, "bench_jpeg: an encode failed or the outputs differ\n");
    return 1;
  }
  return 0;
}
