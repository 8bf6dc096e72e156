// JPEG normalisation: the default Huffman table segment, its insertion into Motion-JPEG frames,
// and the re-encoding of Motion-JPEG, PJPG and YUYV frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture/jpeg.hpp"
#include "test_jpeg_fixtures.hpp"
#include "tutil/log.hpp"

using namespace webcamtest;
using capture::encodeJpeg;

namespace {

// Bytes of every segment with this marker (marker and length included), in order.
std::vector<Bytes> SegmentBytes(const Bytes& jpeg, std::uint8_t marker) {
  std::vector<Bytes> out;
  for (const Segment& s : Segments(jpeg)) {
    if (s.marker == marker) {
      out.emplace_back(jpeg.begin() + static_cast<std::ptrdiff_t>(s.offset),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(s.offset + 2 + s.length));
    }
  }
  return out;
}

// The Huffman tables (class/id byte, counts, symbols) that a list of DHT segments defines.
std::vector<Bytes> HuffmanTables(const std::vector<Bytes>& dhtSegments) {
  std::vector<Bytes> tables;
  for (const Bytes& seg : dhtSegments) {
    std::size_t i = 4;
    while (i + 17 <= seg.size()) {
      std::size_t n = 0;
      for (std::size_t k = 1; k <= 16; ++k) n += seg[i + k];
      tables.emplace_back(seg.begin() + static_cast<std::ptrdiff_t>(i),
                          seg.begin() + static_cast<std::ptrdiff_t>(i + 17 + n));
      i += 17 + n;
    }
  }
  return tables;
}

std::size_t FindSOS(const Bytes& b) {
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) return i;
  return std::string::npos;
}

bool HasMarker(const Bytes& jpeg, std::uint8_t marker) {
  for (const Segment& s : Segments(jpeg))
    if (s.marker == marker) return true;
  return false;
}

}  // namespace

TEST(DefaultHuffmanTables, SegmentHeaderAndLayout) {
  auto seg = capture::DefaultHuffmanTableSegment();
  ASSERT_EQ(seg.size(), 420u);
  EXPECT_EQ(seg[0], 0xFF);
  EXPECT_EQ(seg[1], 0xC4);
  EXPECT_EQ(seg[2], 0x01);
  EXPECT_EQ(seg[3], 0xA2);
  // Four tables in the order DC0, DC1, AC0, AC1, each with as many symbols as its counts say,
  // filling the segment exactly.
  std::vector<Bytes> tables = HuffmanTables({Bytes(seg.begin(), seg.end())});
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(tables[0][0], 0x00);
  EXPECT_EQ(tables[1][0], 0x01);
  EXPECT_EQ(tables[2][0], 0x10);
  EXPECT_EQ(tables[3][0], 0x11);
  std::size_t total = 4;
  for (const Bytes& t : tables) total += t.size();
  EXPECT_EQ(total, seg.size());
  EXPECT_EQ(tables[0].size(), 17u + 12u);
  EXPECT_EQ(tables[2].size(), 17u + 162u);
}

TEST(DefaultHuffmanTables, EqualTheTablesLibjpegWritesForBaseline) {
  // libjpeg-turbo writes the standard Annex K tables into an unoptimised baseline JPEG; they
  // must match ours byte for byte.
  Bytes ref = MakeJpeg(64, 64, TJSAMP_420, 90);
  std::vector<Bytes> theirs = HuffmanTables(SegmentBytes(ref, 0xC4));
  auto seg = capture::DefaultHuffmanTableSegment();
  std::vector<Bytes> ours = HuffmanTables({Bytes(seg.begin(), seg.end())});
  ASSERT_EQ(theirs.size(), 4u);
  for (const Bytes& t : ours) {
    EXPECT_NE(std::find(theirs.begin(), theirs.end(), t), theirs.end())
        << "table class/id " << static_cast<int>(t[0]) << " differs from libjpeg's";
  }
}

TEST(AddDHT, InsertsTheSegmentInFrontOfTheFirstScanOnly) {
  Bytes real = StripHuffmanTables(MakeJpeg(48, 32));
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"motion-jpeg frame", real},
      {"two SOS markers", Bytes{0xFF, 0xD8, 0x01, 0xFF, 0xDA, 0x02, 0xFF, 0xDA, 0x03}},
      {"SOS first", Bytes{0xFF, 0xDA, 0x00}},
      {"SOS at the very end", Bytes{0xFF, 0xD8, 0xFF, 0xDA}},
  };
  auto seg = capture::DefaultHuffmanTableSegment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t sos = FindSOS(c.frame);
    ASSERT_NE(sos, std::string::npos);
    Bytes expected(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(sos));
    expected.insert(expected.end(), seg.begin(), seg.end());
    expected.insert(expected.end(), c.frame.begin() + static_cast<std::ptrdiff_t>(sos), c.frame.end());
    EXPECT_EQ(capture::addDHT(c.frame), expected);
  }
}

TEST(AddDHT, FrameWithoutScanIsLoggedReturnedUnchangedAndFailsToDecode) {
  Bytes real = StripHuffmanTables(MakeJpeg(48, 32));
  Bytes noScan(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(FindSOS(real)));
  tutil::ScopedLogCapture log;
  EXPECT_EQ(capture::addDHT(noScan), noScan);
  EXPECT_EQ(log->Count("Error: SOS marker not found in JPEG frame"), 1);

  log->Clear();
  auto r = encodeJpeg(noScan, 48, 32, capture::kPixelFormatMJPG);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().What().starts_with("Unable to decode mjpeg: ")) << r.error().What();
  EXPECT_GT(r.error().What().size(), std::string("Unable to decode mjpeg: ").size());
  EXPECT_EQ(log->Count("Error: SOS marker not found in JPEG frame"), 1);
}

TEST(EncodeJpeg, MotionJpegWithoutTablesBecomesBaselineJpegAtQuality92) {
  Bytes original = MakeJpeg(320, 240, TJSAMP_422, 85);
  Bytes frame = StripHuffmanTables(original);
  ASSERT_FALSE(HasMarker(frame, 0xC4));

  auto r = encodeJpeg(frame, 320, 240, capture::kPixelFormatMJPG);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(HasMarker(*r, 0xC0)) << "baseline frame header";
  EXPECT_FALSE(HasMarker(*r, 0xC2)) << "progressive";
  EXPECT_TRUE(HasMarker(*r, 0xC4)) << "a standard JPEG carries its tables";
  // The quantisation tables are those of quality 92.
  EXPECT_EQ(SegmentBytes(*r, 0xDB), SegmentBytes(MakeJpeg(16, 16, TJSAMP_422, 92), 0xDB));

  Decoded a = Decode(original), b = Decode(*r);
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.width, 320);
  EXPECT_EQ(b.height, 240);
  EXPECT_LT(MeanAbsDiff(a.rgb, b.rgb), 2.0);
}

TEST(EncodeJpeg, MotionJpegWithItsOwnOptimisedTablesStaysIntact) {
  // Progressive coding uses optimised Huffman tables, so they differ from the defaults. Putting
  // the defaults in front of the scan would decode the scan with the wrong codes.
  Bytes original = MakeJpeg(128, 96, TJSAMP_420, 90, TJFLAG_PROGRESSIVE);
  Decoded ref = Decode(original);
  ASSERT_TRUE(ref.ok);
  Decoded garbled = Decode(capture::addDHT(original));
  EXPECT_TRUE(!garbled.ok || MeanAbsDiff(ref.rgb, garbled.rgb) > 10.0) << "fixture does not show the problem";

  auto r = encodeJpeg(original, 128, 96, capture::kPixelFormatMJPG);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  Decoded out = Decode(*r);
  ASSERT_TRUE(out.ok);
  EXPECT_FALSE(HasMarker(*r, 0xC2));
  EXPECT_LT(MeanAbsDiff(ref.rgb, out.rgb), 2.0);
}

TEST(EncodeJpeg, PjpgIsDecodedAsItIs) {
  Bytes original = MakeJpeg(160, 120, TJSAMP_420, 80);
  auto r = encodeJpeg(original, 160, 120, capture::kPixelFormatPJPG);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  Decoded a = Decode(original), b = Decode(*r);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.subsamp, TJSAMP_420);
  EXPECT_LT(MeanAbsDiff(a.rgb, b.rgb), 2.0);

  Bytes garbage{0x00, 0x11, 0x22, 0x33, 0x44};
  auto bad = encodeJpeg(garbage, 160, 120, capture::kPixelFormatPJPG);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().What().starts_with("Unable to decode pjpg: ")) << bad.error().What();
  // Data cut short is lost picture, not a harmless decoder warning.
  Bytes cut(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(original.size() * 2 / 3));
  auto short_ = encodeJpeg(cut, 160, 120, capture::kPixelFormatPJPG);
  ASSERT_FALSE(short_.has_value());
  EXPECT_EQ(short_.error().What(), "Unable to decode pjpg: Premature end of JPEG file");
  // Stray bytes before the end marker (some webcams pad frames) only draw a warning.
  Bytes padded(original.begin(), original.end() - 2);
  padded.insert(padded.end(), {0x00, 0x00, 0x00, 0xFF, 0xD9});
  auto pad = encodeJpeg(padded, 160, 120, capture::kPixelFormatPJPG);
  ASSERT_TRUE(pad.has_value()) << pad.error().What();
  EXPECT_LT(MeanAbsDiff(a.rgb, Decode(*pad).rgb), 2.0);
  // A frame that failed to decode does not spoil the next one.
  auto again = encodeJpeg(original, 160, 120, capture::kPixelFormatPJPG);
  EXPECT_TRUE(again.has_value()) << again.error().What();
}

TEST(EncodeJpeg, YuyvFourByOneLayout) {
  // Y0 Cb Y1 Cr Y2 Cb' Y3 Cr' -> luma Y0 Y1 Y2 Y3, Cb Cb', Cr Cr'.
  const Bytes frame{40, 70, 110, 200, 170, 180, 230, 60};
  auto r = encodeJpeg(frame, 4, 1, capture::kPixelFormatYUYV);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  Planes p = DecodePlanes(*r);
  ASSERT_EQ(p.subsamp, TJSAMP_422);
  ASSERT_EQ(p.width, 4);
  ASSERT_EQ(p.height, 1);
  const int want_y[] = {40, 110, 170, 230}, want_cb[] = {70, 180}, want_cr[] = {200, 60};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(p.y[static_cast<std::size_t>(i)], want_y[i], 8) << "Y" << i;
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(p.cb[static_cast<std::size_t>(i)], want_cb[i], 8) << "Cb" << i;
    EXPECT_NEAR(p.cr[static_cast<std::size_t>(i)], want_cr[i], 8) << "Cr" << i;
  }
}

TEST(EncodeJpeg, YuyvFrameKeepsItsPlanesAcrossRows) {
  // Sizes whose pixel groups fill the 16-group blocks of the split exactly, leave a remainder,
  // and a large frame after smaller ones and a small one after it (the encoder's output buffer
  // is kept from frame to frame).
  const struct {
    int w, h;
  } sizes[] = {{64, 48}, {34, 3}, {1280, 720}, {18, 2}};
  for (const auto& sz : sizes) {
    SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
    Bytes frame = MakeYUYV(sz.w, sz.h);
    auto r = encodeJpeg(frame, sz.w, sz.h, capture::kPixelFormatYUYV);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(SegmentBytes(*r, 0xDB), SegmentBytes(MakeJpeg(16, 16, TJSAMP_422, 92), 0xDB));
    Planes p = DecodePlanes(*r);
    ASSERT_EQ(p.subsamp, TJSAMP_422);
    ASSERT_EQ(p.width, sz.w);
    ASSERT_EQ(p.height, sz.h);
    double dy = 0, dc = 0;
    for (std::size_t i = 0; i < frame.size() / 4; ++i) {
      dy += std::abs(int(p.y[2 * i]) - frame[4 * i]) + std::abs(int(p.y[2 * i + 1]) - frame[4 * i + 2]);
      dc += std::abs(int(p.cb[i]) - frame[4 * i + 1]) + std::abs(int(p.cr[i]) - frame[4 * i + 3]);
    }
    EXPECT_LT(dy / (frame.size() / 2), 1.5);
    EXPECT_LT(dc / (frame.size() / 2), 1.5);
  }
}

TEST(EncodeJpeg, YuyvFrameIsTheJpegTurboJpegMakesOfItsPlanes) {
  // The YUYV encoder feeds libjpeg band by band; its output must be what TurboJPEG writes for the
  // same planes at quality 92, 4:2:2, byte for byte: sizes a whole number of MCUs, and sizes
  // whose right and bottom edges need padding (noise, so that the padding's values matter), one
  // frame after another on the same thread.
  const struct {
    int w, h;
  } sizes[] = {{1920, 1080}, {34, 3}, {30, 17}, {2, 1}, {64, 48}, {1282, 9}};
  tjhandle t = tjInitCompress();
  ASSERT_NE(t, nullptr);
  std::uint32_t seed = 12345;
  for (const auto& sz : sizes) {
    SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
    Bytes frame = MakeYUYV(sz.w, sz.h);
    for (std::uint8_t& b : frame) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(b / 2 + (seed >> 25));
    }
    const std::size_t pixels = static_cast<std::size_t>(sz.w) * static_cast<std::size_t>(sz.h);
    Bytes y(pixels), cb(pixels / 2), cr(pixels / 2);
    for (std::size_t i = 0; i < pixels / 2; ++i) {
      y[2 * i] = frame[4 * i];
      cb[i] = frame[4 * i + 1];
      y[2 * i + 1] = frame[4 * i + 2];
      cr[i] = frame[4 * i + 3];
    }
    const unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompressFromYUVPlanes(t, planes, sz.w, nullptr, sz.h, TJSAMP_422, &out, &size, capture::kJpegQuality, 0),
              0)
        << tjGetErrorStr2(t);
    Bytes want(out, out + size);
    tjFree(out);
    auto r = encodeJpeg(frame, sz.w, sz.h, capture::kPixelFormatYUYV);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->size(), want.size());
    EXPECT_TRUE(*r == want) << "the encoded frame differs from TurboJPEG's";
  }
  tjDestroy(t);
}

TEST(EncodeJpeg, YuyvFrameOfTheWrongSizeFailsCleanly) {
  struct Case {
    const char* name;
    std::size_t bytes;
    int width, height;
    bool ok;
  } cases[] = {
      {"exact", 32 * 8 * 2, 32, 8, true},
      {"padded at the end", 32 * 8 * 2 + 100, 32, 8, true},
      {"one byte short", 32 * 8 * 2 - 1, 32, 8, false},
      {"half a frame", 32 * 4 * 2, 32, 8, false},
      {"empty", 0, 32, 8, false},
      {"odd width", 31 * 8 * 2, 31, 8, false},
      {"zero height", 64, 32, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame(c.bytes, 0x80);
    auto r = encodeJpeg(frame, c.width, c.height, capture::kPixelFormatYUYV);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().What());
    if (!c.ok && !r) {
      EXPECT_FALSE(r.error().What().empty());
    }
  }
}

// A frame of a few bytes whose header declares w x h (4:2:0, three components, no tables).
static Bytes FrameDeclaring(std::uint16_t w, std::uint16_t h) {
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  return Bytes{0xFF, 0xD8,                                                           // SOI
               0xFF, 0xC0, 0x00, 0x11, 0x08, hi(h), lo(h), hi(w), lo(w), 0x03,        // SOF0
               0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01,
               0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11,     // SOS
               0x00, 0x3F, 0x00, 0x12, 0x34, 0x56, 0xFF, 0xD9};
}

TEST(EncodeJpeg, DeclaredFrameSizeIsCheckedBeforeAnythingIsAllocated) {
  ASSERT_EQ(FrameDeclaring(48696, 65279).size(), 40u);
  struct Case {
    const char* name;
    Bytes frame;
    int width, height;  // reported by the device
    capture::PixelFormat format;
    std::string error;  // empty: the frame converts
  } cases[] = {
      // 4.7 GB of planes for 40 bytes of frame.
      {"40-byte frame declaring 48696x65279", FrameDeclaring(48696, 65279), 640, 480, capture::kPixelFormatMJPG,
       "Unable to decode mjpeg: frame declares 48696x65279, more than the device's 640x480"},
      {"device reporting the same absurd size", FrameDeclaring(48696, 65279), 48696, 65279, capture::kPixelFormatMJPG,
       "Unable to decode mjpeg: frame declares 48696x65279, more than the largest frame accepted"},
      {"no device size: the maximum alone", FrameDeclaring(16385, 16), 0, 0, capture::kPixelFormatMJPG,
       "Unable to decode mjpeg: frame declares 16385x16, more than the largest frame accepted"},
      {"wider than the device", MakeJpeg(330, 240), 320, 240, capture::kPixelFormatPJPG,
       "Unable to decode pjpg: frame declares 330x240, more than the device's 320x240"},
      {"taller than the device", StripHuffmanTables(MakeJpeg(320, 250)), 320, 240, capture::kPixelFormatMJPG,
       "Unable to decode mjpeg: frame declares 320x250, more than the device's 320x240"},
      {"smaller than the device", StripHuffmanTables(MakeJpeg(160, 120)), 320, 240, capture::kPixelFormatMJPG, ""},
      {"YUYV size beyond the maximum", Bytes(64, 0x80), 16386, 2, capture::kPixelFormatYUYV,
       "Invalid YUYV frame size 16386x2"},
      {"YUYV size whose byte count wraps in 32 bits", Bytes(64, 0x80), 65536, 32768, capture::kPixelFormatYUYV,
       "Invalid YUYV frame size 65536x32768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encodeJpeg(c.frame, c.width, c.height, c.format);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().What();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
}

TEST(EncodeJpeg, OtherFormatsAreLoggedAndRefused) {
  tutil::ScopedLogCapture log;
  Bytes frame(1024, 0x10);
  auto r = encodeJpeg(frame, 16, 16, capture::FourCC('H', '2', '6', '4'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(log->Count("Error reading frame format:  H264"), 1) << log->Text();
  EXPECT_NE(r.error().What().find("H264"), std::string::npos);
}

TEST(HuffmanTablePresence, FindsTablesOnlyBeforeTheFirstScan) {
  Bytes withTables = MakeJpeg(32, 32);
  EXPECT_TRUE(capture::HasHuffmanTables(withTables));
  EXPECT_FALSE(capture::HasHuffmanTables(StripHuffmanTables(withTables)));
  EXPECT_FALSE(capture::HasHuffmanTables(Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0xFF, 0xC4, 0x00, 0x02}));
  EXPECT_FALSE(capture::HasHuffmanTables(Bytes{0x00, 0x01}));
}
