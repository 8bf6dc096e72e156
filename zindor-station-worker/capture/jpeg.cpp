#include "capture/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

// libjpeg's own interface (after <cstdio>, which it needs), for the YUYV encoder below.
#include <jpeglib.h>
// (after jpeglib.h)
#include <jerror.h>

#include "tutil/format.hpp"
#include "tutil/log.hpp"

namespace capture {

namespace {

// FF C4, length 418, then for each table: class/identifier, 16 code-length counts, symbols.
constexpr std::array<std::uint8_t, 420> kDefaultDHT = {
    0xFF, 0xC4, 0x01, 0xA2,
    // DC luminance (class 0, id 0)
    0x00,
    0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
    // DC chrominance (class 0, id 1)
    0x01,
    0x00, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
    // AC luminance (class 1, id 0)
    0x10,
    0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7D,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
    // AC chrominance (class 1, id 1)
    0x11,
    0x00, 0x02, 0x01, 0x02, 0x04, 0x04, 0x03, 0x04, 0x07, 0x05, 0x04, 0x04, 0x00, 0x01, 0x02, 0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0,
    0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
};
static_assert(kDefaultDHT.size() == 2 + 0x01A2);

// Offset of the first FF DA pair, or npos.
std::size_t findSOS(std::span<const std::uint8_t> frame) {
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    if (frame[i] == 0xFF && frame[i + 1] == 0xDA) return i;
  }
  return std::string::npos;
}

// TurboJPEG handles are not cheap to set up; each thread keeps one of each kind.
struct TjHandle {
  tjhandle h = nullptr;
  explicit TjHandle(bool compress) : h(compress ? tjInitCompress() : tjInitDecompress()) {}
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// A handle that reported an error is not trusted with the next frame: it is replaced.
struct ThreadHandles {
  std::unique_ptr<TjHandle> compress, decompress;
};

ThreadHandles& threadHandles() {
  thread_local ThreadHandles handles;
  return handles;
}

tjhandle compressor() {
  auto& c = threadHandles().compress;
  if (!c) c = std::make_unique<TjHandle>(true);
  return c->h;
}

tjhandle decompressor() {
  auto& d = threadHandles().decompress;
  if (!d) d = std::make_unique<TjHandle>(false);
  return d->h;
}

void discardCompressor() { threadHandles().compress.reset(); }
void discardDecompressor() { threadHandles().decompress.reset(); }

std::string tjError(tjhandle h) { return h != nullptr ? std::string(tjGetErrorStr2(h)) : std::string("no TurboJPEG handle"); }

// Planar Y'CbCr image in TurboJPEG's plane layout (no row padding).
struct PlanarImage {
  int width = 0;
  int height = 0;
  int subsamp = TJSAMP_422;
  std::vector<std::uint8_t> storage;
  std::array<std::uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
  int planeCount = 3;

  // The size must have passed frameSizeAllowed; the sums are checked all the same, since on a
  // 32-bit build an unsigned long wraps at 4 GiB.
  bool Allocate(int w, int h, int ss) {
    width = w;
    height = h;
    subsamp = ss;
    planeCount = ss == TJSAMP_GRAY ? 1 : 3;
    std::array<std::size_t, 3> sizes{};
    std::size_t total = 0;
    for (int i = 0; i < planeCount; ++i) {
      int pw = tjPlaneWidth(i, w, ss);
      unsigned long sz = tjPlaneSizeYUV(i, w, 0, h, ss);
      if (pw <= 0 || sz == static_cast<unsigned long>(-1)) return false;
      strides[static_cast<std::size_t>(i)] = pw;
      sizes[static_cast<std::size_t>(i)] = sz;
      if (__builtin_add_overflow(total, static_cast<std::size_t>(sz), &total)) return false;
    }
    // Grows only; the bytes are overwritten completely before use.
    if (storage.size() < total) storage.resize(total);
    std::size_t off = 0;
    for (int i = 0; i < planeCount; ++i) {
      planes[static_cast<std::size_t>(i)] = storage.data() + off;
      off += sizes[static_cast<std::size_t>(i)];
    }
    return true;
  }
};

// True when a frame of w x h pixels is within the fixed maximum and, when the device reported a
// size (maxW and maxH positive), within that size too.
bool frameSizeAllowed(int w, int h, int maxW, int maxH) {
  if (w <= 0 || h <= 0 || w > kMaxFrameSide || h > kMaxFrameSide) return false;
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxFramePixels) return false;
  if (maxW > 0 && maxH > 0 && (w > maxW || h > maxH)) return false;
  return true;
}

// The image buffers of one thread are reused from frame to frame.
PlanarImage& scratchImage() {
  thread_local PlanarImage img;
  return img;
}

// The encoder's output buffer of one thread, kept from frame to frame at the largest worst-case
// size seen (tjBufSize), so that the encoder never allocates one of its own. It comes from
// tjAlloc untouched: only the pages a compressed frame actually fills become resident.
struct OutputBuffer {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() {
    if (data != nullptr) tjFree(data);
  }
  // At least `need` bytes, or false when they cannot be had.
  bool Reserve(unsigned long need) {
    if (data != nullptr && size >= need) return true;
    if (data != nullptr) tjFree(data);
    size = 0;
    data = need <= static_cast<unsigned long>(std::numeric_limits<int>::max()) ? tjAlloc(static_cast<int>(need))
                                                                               : nullptr;
    if (data == nullptr) return false;
    size = need;
    return true;
  }
};

// The one output buffer of a thread, shared by both encoders.
OutputBuffer& threadOutput() {
  thread_local OutputBuffer buffer;
  return buffer;
}

tutil::Result<Bytes> compressPlanes(const PlanarImage& img) {
  tjhandle h = compressor();
  if (h == nullptr) return tutil::Fail(tutil::Sprintf("Error encoding jpeg: %s", "unable to set up the JPEG encoder"));
  OutputBuffer& buffer = threadOutput();
  const unsigned long bound = tjBufSize(img.width, img.height, img.subsamp);
  if (bound == static_cast<unsigned long>(-1) || !buffer.Reserve(bound))
    return tutil::Fail(tutil::Sprintf("Error encoding jpeg: %s", "no memory for the compressed frame"));
  unsigned char* out = buffer.data;
  unsigned long outSize = buffer.size;
  std::array<const unsigned char*, 3> planes{img.planes[0], img.planes[1], img.planes[2]};
  int rc = tjCompressFromYUVPlanes(h, planes.data(), img.width, img.strides.data(), img.height, img.subsamp, &out,
                                   &outSize, kJpegQuality, TJFLAG_NOREALLOC);
  if (rc != 0) {
    std::string msg = tjError(h);
    discardCompressor();
    return tutil::Fail(tutil::Sprintf("Error encoding jpeg: %s", msg));
  }
  return Bytes(out, out + outSize);
}

// Decodes a JPEG frame into planar Y'CbCr at its own subsampling (or, for colour spaces that have
// no Y'CbCr form, through RGB) and encodes it again. decodeMsg is the message of a decode failure
// with one verb for the decoder's reason; deviceW x deviceH is the size the device reported (see
// encodeJpeg).
tutil::Result<Bytes> recodeJpeg(std::span<const std::uint8_t> jpeg, int deviceW, int deviceH,
                                tutil::FormatString<std::string> decodeMsg) {
  tjhandle d = decompressor();
  if (d == nullptr) return tutil::Fail(tutil::Sprintf(decodeMsg, "unable to set up the JPEG decoder"));
  if (jpeg.empty()) return tutil::Fail(tutil::Sprintf(decodeMsg, "empty frame"));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(d, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &subsamp, &colorspace) !=
      0) {
    std::string msg = tjError(d);
    discardDecompressor();
    return tutil::Fail(tutil::Sprintf(decodeMsg, msg));
  }
  if (w <= 0 || h <= 0) return tutil::Fail(tutil::Sprintf(decodeMsg, "invalid image size"));
  if (!frameSizeAllowed(w, h, deviceW, deviceH)) {
    const bool overDevice = deviceW > 0 && deviceH > 0 && (w > deviceW || h > deviceH);
    return tutil::Fail(tutil::Sprintf(
        decodeMsg, overDevice ? tutil::Sprintf("frame declares %dx%d, more than the device's %dx%d", w, h, deviceW, deviceH)
                              : tutil::Sprintf("frame declares %dx%d, more than the largest frame accepted", w, h)));
  }

  // A decoder warning (for example stray bytes before a marker, common with webcams) still
  // yields the whole image. A frame whose data ends early is only a warning to the decoder too,
  // but the rest of the picture would be filled in grey: that frame fails.
  auto failed = [d](int rc) {
    if (rc == 0) return false;
    if (tjGetErrorCode(d) != TJERR_WARNING) return true;
    return std::strstr(tjGetErrorStr2(d), "Premature end") != nullptr;
  };

  bool planar = (colorspace == TJCS_YCbCr || colorspace == TJCS_GRAY) && subsamp >= 0 && subsamp < TJ_NUMSAMP;
  if (planar) {
    PlanarImage& img = scratchImage();
    if (!img.Allocate(w, h, subsamp)) return tutil::Fail(tutil::Sprintf(decodeMsg, "invalid image size"));
    int rc = tjDecompressToYUVPlanes(d, jpeg.data(), static_cast<unsigned long>(jpeg.size()), img.planes.data(), w,
                                     img.strides.data(), h, 0);
    if (failed(rc)) {
      std::string msg = tjError(d);
      discardDecompressor();
      return tutil::Fail(tutil::Sprintf(decodeMsg, msg));
    }
    return compressPlanes(img);
  }

  std::size_t rgbBytes = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), std::size_t{3}, &rgbBytes))
    return tutil::Fail(tutil::Sprintf(decodeMsg, "invalid image size"));
  std::vector<std::uint8_t> rgb(rgbBytes);
  int rc = tjDecompress2(d, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), w, 0, h, TJPF_RGB, 0);
  if (failed(rc)) {
    std::string msg = tjError(d);
    discardDecompressor();
    return tutil::Fail(tutil::Sprintf(decodeMsg, msg));
  }
  tjhandle c = compressor();
  if (c == nullptr) return tutil::Fail(tutil::Sprintf("Error encoding jpeg: %s", "unable to set up the JPEG encoder"));
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &out, &outSize, TJSAMP_420, kJpegQuality, 0) != 0) {
    std::string msg = tjError(c);
    if (out != nullptr) tjFree(out);
    discardCompressor();
    return tutil::Fail(tutil::Sprintf("Error encoding jpeg: %s", msg));
  }
  Bytes result(out, out + outSize);
  tjFree(out);
  return result;
}

// Splits `groups` groups of Y0 Cb Y1 Cr into the three planes in one pass, 16 groups (64 bytes) at
// a time through generic vectors, which the compiler maps to the target's shuffles whatever the
// optimisation level (the plain byte loop is vectorised at -O3 only, and is then 10 to 20 times
// faster than without).
void splitYUYV(const std::uint8_t* src, std::uint8_t* __restrict y, std::uint8_t* __restrict cb,
               std::uint8_t* __restrict cr, std::size_t groups) {
  using V16 = std::uint8_t __attribute__((vector_size(16)));
  const std::size_t blocks = groups / 16;
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::size_t i = 16 * k;
    V16 a, b, c, d;
    std::memcpy(&a, src + 4 * i, 16);
    std::memcpy(&b, src + 4 * i + 16, 16);
    std::memcpy(&c, src + 4 * i + 32, 16);
    std::memcpy(&d, src + 4 * i + 48, 16);
    V16 y0 = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    V16 y1 = __builtin_shufflevector(c, d, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    V16 c0 = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    V16 c1 = __builtin_shufflevector(c, d, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    V16 u = __builtin_shufflevector(c0, c1, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    V16 v = __builtin_shufflevector(c0, c1, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    std::memcpy(y + 2 * i, &y0, 16);
    std::memcpy(y + 2 * i + 16, &y1, 16);
    std::memcpy(cb + i, &u, 16);
    std::memcpy(cr + i, &v, 16);
  }
  for (std::size_t i = 16 * blocks; i < groups; ++i) {
    y[2 * i] = src[4 * i];
    cb[i] = src[4 * i + 1];
    y[2 * i + 1] = src[4 * i + 2];
    cr[i] = src[4 * i + 3];
  }
}

// libjpeg's compressor for YUYV frames, fed band by band through its raw-data interface: each
// band of 8 rows is split from the packed frame into three small row buffers that stay in the
// cache while the encoder reads them, so the planes of the whole frame are never written out and
// read back. The settings are those TurboJPEG uses for 4:2:2 planes at this quality (the fast
// integer DCT below quality 96), so the output is the same byte for byte. libjpeg reports errors
// by a call that must not return: it jumps back to the start of the frame.
class YuyvEncoder {
 public:
  YuyvEncoder() {
    cinfo_.err = jpeg_std_error(&err_.mgr);
    err_.mgr.error_exit = &YuyvEncoder::OnError;
    err_.mgr.output_message = [](j_common_ptr) {};  // warnings are not printed
    if (setjmp(err_.jump) != 0) return;
    jpeg_create_compress(&cinfo_);
    cinfo_.client_data = this;
    dest_.init_destination = [](j_compress_ptr c) {
      auto* self = static_cast<YuyvEncoder*>(c->client_data);
      c->dest->next_output_byte = self->out_;
      c->dest->free_in_buffer = self->outSize_;
    };
    // The buffer has TurboJPEG's worst-case size; running out of it is an error.
    dest_.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      ERREXIT(c, JERR_BUFFER_SIZE);
      return FALSE;
    };
    dest_.term_destination = [](j_compress_ptr) {};
    cinfo_.dest = &dest_;
    created_ = true;
  }
  ~YuyvEncoder() {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }
  YuyvEncoder(const YuyvEncoder&) = delete;
  YuyvEncoder& operator=(const YuyvEncoder&) = delete;

  bool usable() const { return created_; }

  // Compresses the packed frame (width even, both within the maximum) into out (outSize bytes).
  // Returns the compressed size, or 0 with the reason in message().
  unsigned long Encode(const std::uint8_t* src, int width, int height, unsigned char* out, unsigned long outSize) {
    out_ = out;
    outSize_ = outSize;
    const std::size_t w = static_cast<std::size_t>(width);
    // A component's rows are as wide as its blocks; the columns beyond the picture repeat its
    // last one, and the rows beyond its bottom (in the last band) its last row.
    const std::size_t lumaCols = (w + 7) / 8 * 8;
    const std::size_t chromaCols = (w / 2 + 7) / 8 * 8;
    const std::size_t need = kBandRows * (lumaCols + 2 * chromaCols);
    if (band_.size() < need) band_.resize(need);
    for (std::size_t r = 0; r < kBandRows; ++r) {
      rows_[0][r] = band_.data() + r * lumaCols;
      rows_[1][r] = band_.data() + kBandRows * lumaCols + r * chromaCols;
      rows_[2][r] = band_.data() + kBandRows * (lumaCols + chromaCols) + r * chromaCols;
    }
    if (setjmp(err_.jump) != 0) {
      jpeg_abort_compress(&cinfo_);
      return 0;
    }
    cinfo_.image_width = static_cast<JDIMENSION>(width);
    cinfo_.image_height = static_cast<JDIMENSION>(height);
    cinfo_.input_components = 3;
    cinfo_.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, kJpegQuality, TRUE);
    cinfo_.dct_method = kJpegQuality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
    jpeg_set_colorspace(&cinfo_, JCS_YCbCr);
    cinfo_.comp_info[0].h_samp_factor = 2;
    cinfo_.comp_info[0].v_samp_factor = 1;
    for (int c = 1; c < 3; ++c) cinfo_.comp_info[c].h_samp_factor = cinfo_.comp_info[c].v_samp_factor = 1;
    cinfo_.raw_data_in = TRUE;
    jpeg_start_compress(&cinfo_, TRUE);
    const std::size_t groups = w / 2;
    for (int top = 0; top < height; top += static_cast<int>(kBandRows)) {
      const std::size_t filled = std::min<std::size_t>(kBandRows, static_cast<std::size_t>(height - top));
      for (std::size_t r = 0; r < filled; ++r) {
        splitYUYV(src + (static_cast<std::size_t>(top) + r) * w * 2, rows_[0][r], rows_[1][r], rows_[2][r], groups);
        std::memset(rows_[0][r] + w, rows_[0][r][w - 1], lumaCols - w);
        std::memset(rows_[1][r] + groups, rows_[1][r][groups - 1], chromaCols - groups);
        std::memset(rows_[2][r] + groups, rows_[2][r][groups - 1], chromaCols - groups);
      }
      for (std::size_t r = filled; r < kBandRows; ++r) {
        std::memcpy(rows_[0][r], rows_[0][filled - 1], lumaCols);
        std::memcpy(rows_[1][r], rows_[1][filled - 1], chromaCols);
        std::memcpy(rows_[2][r], rows_[2][filled - 1], chromaCols);
      }
      std::array<JSAMPARRAY, 3> planes{rows_[0].data(), rows_[1].data(), rows_[2].data()};
      jpeg_write_raw_data(&cinfo_, planes.data(), static_cast<JDIMENSION>(kBandRows));
    }
    jpeg_finish_compress(&cinfo_);
    return outSize_ - dest_.free_in_buffer;
  }

  const char* message() const { return err_.message; }

 private:
  // One band: the rows of one row of MCUs (4:2:2 samples every component at full height).
  static constexpr std::size_t kBandRows = DCTSIZE;

  struct ErrorManager {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
  };

  [[noreturn]] static void OnError(j_common_ptr c) {
    // The error manager is the first member of ErrorManager.
    auto* err = reinterpret_cast<ErrorManager*>(c->err);
    (*c->err->format_message)(c, err->message);
    std::longjmp(err->jump, 1);
  }

  ErrorManager err_{};
  jpeg_compress_struct cinfo_{};
  jpeg_destination_mgr dest_{};
  bool created_ = false;
  unsigned char* out_ = nullptr;
  unsigned long outSize_ = 0;
  std::vector<std::uint8_t> band_;
  std::array<std::array<JSAMPROW, kBandRows>, 3> rows_{};
};

// Like the TurboJPEG handles, an encoder that reported an error is replaced for the next frame.
std::unique_ptr<YuyvEncoder>& threadYuyvEncoder() {
  thread_local std::unique_ptr<YuyvEncoder> encoder;
  return encoder;
}

tutil::Result<Bytes> encodeYUYV(std::span<const std::uint8_t> frame, int width, int height) {
  if (width % 2 != 0 || !frameSizeAllowed(width, height, 0, 0)) {
    return tutil::Fail(tutil::Sprintf("Invalid YUYV frame size %dx%d", width, height));
  }
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  // Within the maximum, so the product fits even a 32-bit size_t.
  const std::size_t need = w * h * 2;
  if (frame.size() < need) {
    return tutil::Fail(tutil::Sprintf("Short YUYV frame: %d bytes, %dx%d needs %d", frame.size(), width, height, need));
  }
  auto& encoder = threadYuyvEncoder();
  if (!encoder) encoder = std::make_unique<YuyvEncoder>();
  if (!encoder->usable()) {
    encoder.reset();
    return tutil::Fail(tutil::Sprintf("Error encoding jpeg: %s", "unable to set up the JPEG encoder"));
  }
  OutputBuffer& out = threadOutput();
  const unsigned long bound = tjBufSize(width, height, TJSAMP_422);
  if (bound == static_cast<unsigned long>(-1) || !out.Reserve(bound))
    return tutil::Fail(tutil::Sprintf("Error encoding jpeg: %s", "no memory for the compressed frame"));
  const unsigned long size = encoder->Encode(frame.data(), width, height, out.data, out.size);
  if (size == 0) {
    std::string msg = encoder->message();
    encoder.reset();
    return tutil::Fail(tutil::Sprintf("Error encoding jpeg: %s", msg));
  }
  return Bytes(out.data, out.data + size);
}

}  // namespace

std::string PixelFormatText(PixelFormat f) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((f >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

std::span<const std::uint8_t> DefaultHuffmanTableSegment() { return kDefaultDHT; }

Bytes addDHT(std::span<const std::uint8_t> frame) {
  std::size_t sos = findSOS(frame);
  if (sos == std::string::npos) {
    tutil::LogErrorln("Error: SOS marker not found in JPEG frame");
    return Bytes(frame.begin(), frame.end());
  }
  Bytes out;
  out.reserve(frame.size() + kDefaultDHT.size());
  out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(sos));
  out.insert(out.end(), kDefaultDHT.begin(), kDefaultDHT.end());
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(sos), frame.end());
  return out;
}

bool HasHuffmanTables(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4 || frame[0] != 0xFF || frame[1] != 0xD8) return false;
  std::size_t i = 2;
  while (i + 4 <= frame.size()) {
    if (frame[i] != 0xFF) return false;  // not a marker where one must be: treat as table-less
    std::uint8_t m = frame[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0xC4) return true;
    if (m == 0xDA || m == 0xD9) return false;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      i += 2;
      continue;
    }
    std::size_t len = (static_cast<std::size_t>(frame[i + 2]) << 8) | frame[i + 3];
    if (len < 2) return false;
    i += 2 + len;
  }
  return false;
}

tutil::Result<Bytes> encodeJpeg(std::span<const std::uint8_t> frame, int width, int height, PixelFormat format) {
  switch (format) {
    case kPixelFormatMJPG: {
      // Webcams leave the default tables out of their Motion-JPEG frames. A frame that defines
      // tables of its own was entropy-coded with them, so replacing them would garble the scan.
      if (findSOS(frame) != std::string::npos && HasHuffmanTables(frame)) {
        return recodeJpeg(frame, width, height, "Unable to decode mjpeg: %v");
      }
      Bytes withTables = addDHT(frame);
      return recodeJpeg(withTables, width, height, "Unable to decode mjpeg: %v");
    }
    case kPixelFormatPJPG:
      return recodeJpeg(frame, width, height, "Unable to decode pjpg: %v");
    case kPixelFormatYUYV:
      return encodeYUYV(frame, width, height);
    default:
      tutil::LogErrorln("Error reading frame format: ", PixelFormatText(format));
      return tutil::Fail(tutil::Sprintf("Unsupported frame format '%s'", PixelFormatText(format)));
  }
}

}  // namespace capture
