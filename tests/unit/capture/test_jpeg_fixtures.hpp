// JPEG and YUYV frames made in the test with TurboJPEG, and helpers to look inside them.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace webcamtest {

using Bytes = std::vector<std::uint8_t>;

// A smooth RGB picture (gradients with a bright square) of the given size.
inline Bytes MakeRGB(int w, int h) {
  Bytes rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
      bool square = x > w / 4 && x < w / 2 && y > h / 4 && y < h / 2;
      rgb[i] = static_cast<std::uint8_t>(square ? 250 : x * 255 / (w > 1 ? w - 1 : 1));
      rgb[i + 1] = static_cast<std::uint8_t>(square ? 240 : y * 255 / (h > 1 ? h - 1 : 1));
      rgb[i + 2] = static_cast<std::uint8_t>(square ? 30 : 128);
    }
  }
  return rgb;
}

// A JPEG of that picture; flags as for tjCompress2 (0: baseline with the standard tables).
inline Bytes MakeJpeg(int w, int h, int subsamp = TJSAMP_422, int quality = 85, int flags = 0) {
  tjhandle t = tjInitCompress();
  Bytes rgb = MakeRGB(w, h);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, subsamp, quality, flags) != 0) {
    tjDestroy(t);
    throw std::runtime_error("tjCompress2 failed");
  }
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(t);
  return jpeg;
}

struct Segment {
  std::uint8_t marker = 0;
  std::size_t offset = 0;  // of the FF byte
  std::size_t length = 0;  // the 16-bit length field (0 for markers without one)
};

// The marker segments from SOI up to and including the first SOS.
inline std::vector<Segment> Segments(std::span<const std::uint8_t> jpeg) {
  std::vector<Segment> out;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    Segment s;
    s.marker = jpeg[i + 1];
    s.offset = i;
    s.length = (static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
    out.push_back(s);
    if (s.marker == 0xDA) break;
    i += 2 + s.length;
  }
  return out;
}

// The frame without its DHT segments, as a webcam sends Motion-JPEG.
inline Bytes StripHuffmanTables(std::span<const std::uint8_t> jpeg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t pos = 2;
  for (const Segment& s : Segments(jpeg)) {
    if (s.marker == 0xDA) break;
    if (s.marker != 0xC4) out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(s.offset),
                                     jpeg.begin() + static_cast<std::ptrdiff_t>(s.offset + 2 + s.length));
    pos = s.offset + 2 + s.length;
  }
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos), jpeg.end());
  return out;
}

struct Decoded {
  bool ok = false;
  std::string error;
  int width = 0, height = 0, subsamp = -1;
  Bytes rgb;
};

inline Decoded Decode(std::span<const std::uint8_t> jpeg, int flags = 0) {
  Decoded d;
  tjhandle t = tjInitDecompress();
  int cs = 0;
  if (tjDecompressHeader3(t, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsamp, &cs) != 0) {
    d.error = tjGetErrorStr2(t);
    tjDestroy(t);
    return d;
  }
  d.rgb.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3);
  int rc = tjDecompress2(t, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, flags);
  d.ok = rc == 0;
  if (!d.ok) d.error = tjGetErrorStr2(t);
  tjDestroy(t);
  return d;
}

// Mean absolute difference of two equally sized RGB images (0 = identical, 255 = opposite).
inline double MeanAbsDiff(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 255.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum / static_cast<double>(a.size());
}

// Planar Y, Cb, Cr of a JPEG decoded without colour conversion.
struct Planes {
  Bytes y, cb, cr;
  int width = 0, height = 0, subsamp = -1;
};

inline Planes DecodePlanes(std::span<const std::uint8_t> jpeg) {
  Planes p;
  tjhandle t = tjInitDecompress();
  int cs = 0;
  if (tjDecompressHeader3(t, jpeg.data(), jpeg.size(), &p.width, &p.height, &p.subsamp, &cs) != 0) {
    tjDestroy(t);
    return p;
  }
  p.y.resize(tjPlaneSizeYUV(0, p.width, 0, p.height, p.subsamp));
  p.cb.resize(tjPlaneSizeYUV(1, p.width, 0, p.height, p.subsamp));
  p.cr.resize(tjPlaneSizeYUV(2, p.width, 0, p.height, p.subsamp));
  unsigned char* planes[3] = {p.y.data(), p.cb.data(), p.cr.data()};
  if (tjDecompressToYUVPlanes(t, jpeg.data(), jpeg.size(), planes, p.width, nullptr, p.height, 0) != 0) p.subsamp = -1;
  tjDestroy(t);
  return p;
}

// A packed YUYV frame: luma from the picture's gradients, chroma constant per column pair.
inline Bytes MakeYUYV(int w, int h) {
  Bytes f(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 2);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; x += 2) {
      std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 2;
      f[i] = static_cast<std::uint8_t>(16 + (x * 200 / w));
      f[i + 1] = static_cast<std::uint8_t>(64 + (y * 128 / h));
      f[i + 2] = static_cast<std::uint8_t>(16 + ((x + 1) * 200 / w));
      f[i + 3] = static_cast<std::uint8_t>(192 - (x * 128 / w));
    }
  }
  return f;
}

inline void WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace webcamtest
