// Prints the time encodeJpeg takes for a 1920x1080 YUYV frame and a 1280x720 Motion-JPEG frame,
// beside the time libjpeg-turbo alone needs for the same decode and encode with the same
// settings (quality 92, baseline, 4:2:2), and the ratio of the two.
//   bench_jpeg [rounds] [iterations per round]
// The two sides take turns call by call, so that a change in the machine's load falls on both; a
// round's figure is each side's median of its calls. Lines "ROW<TAB>figure<TAB>unit<TAB>ours<TAB>
// anchor" carry each round's figures for scripts/bench.sh.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "capture/jpeg.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double TimeMs(const std::function<void()>& fn) {
  auto a = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

// Rounds of `iterations` calls of ours and the anchor in turn (after one warm-up call of each);
// prints a ROW line per round and the medians over the rounds.
void Compare(const char* what, int rounds, int iterations, const std::function<void()>& ours,
             const std::function<void()>& anchor) {
  ours();
  anchor();
  std::vector<double> o, a, ratio;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> to, ta;
    for (int i = 0; i < iterations; ++i) {
      to.push_back(TimeMs(ours));
      ta.push_back(TimeMs(anchor));
    }
    o.push_back(Median(to));
    a.push_back(Median(ta));
    ratio.push_back(o.back() / a.back());
    std::printf("ROW\t%s\tms\t%.3f\t%.3f\n", what, o.back(), a.back());
  }
  std::printf("%-34s encodeJpeg %8.3f ms   libjpeg-turbo alone %8.3f ms   ratio %.3f (median of %d rounds)\n", what,
              Median(o), Median(a), Median(ratio), rounds);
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
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;

  tjhandle c = tjInitCompress();
  tjhandle d = tjInitDecompress();
  Bytes out(tjBufSize(1920, 1080, TJSAMP_422));
  bool failed = false;
  // The anchor's encode: 4:2:2 planes into the ready output buffer, never reallocated.
  auto compressPlanes = [&](const Planes& planes, int w, int h) {
    unsigned char* buf = out.data();
    unsigned long size = out.size();
    const unsigned char* src[3] = {planes.p[0], planes.p[1], planes.p[2]};
    return tjCompressFromYUVPlanes(c, src, w, planes.strides, h, TJSAMP_422, &buf, &size, capture::kJpegQuality,
                                   TJFLAG_NOREALLOC) == 0;
  };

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
    Compare(
        "YUYV 1920x1080 -> JPEG q92 4:2:2", rounds, iterations,
        [&] {
          if (!capture::encodeJpeg(frame, w, h, capture::kPixelFormatYUYV)) failed = true;
        },
        [&] {
          if (!compressPlanes(planes, w, h)) failed = true;
        });
  }

  {  // 1280x720 Motion-JPEG
    const int w = 1280, h = 720;
    Bytes frame = MakeMotionJpeg(w, h);
    // The anchor: libjpeg-turbo decodes the table-less frame (it falls back to the default tables
    // itself) into planes and encodes them again, with no copies around it.
    Planes planes(w, h, TJSAMP_422);
    Compare(
        "Motion-JPEG 1280x720 -> JPEG q92", rounds, iterations,
        [&] {
          if (!capture::encodeJpeg(frame, w, h, capture::kPixelFormatMJPG)) failed = true;
        },
        [&] {
          if (tjDecompressToYUVPlanes(d, frame.data(), frame.size(), planes.p, w, planes.strides, h, 0) != 0)
            failed = true;
          if (!compressPlanes(planes, w, h)) failed = true;
        });
  }

  tjDestroy(c);
  tjDestroy(d);
  if (failed) {
    std::fprintf(stderr, "bench_jpeg: an encode failed\n");
    return 1;
  }
  return 0;
}
