// Motion-JPEG, PJPG and YUYV normalisation. The first bytes give the size the device reports and
// the pixel format; the rest is the frame. A result must be a JPEG no larger than the device's
// size.
#include <fuzzer/FuzzedDataProvider.h>
#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/jpeg.hpp"
#include "fuzz_check.hpp"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Device sizes stay moderate so that each input decodes quickly; frames may declare anything.
  const int width = in.ConsumeIntegralInRange<int>(-1, 2048);
  const int height = in.ConsumeIntegralInRange<int>(-1, 2048);
  static constexpr capture::PixelFormat kFormats[] = {capture::kPixelFormatMJPG, capture::kPixelFormatPJPG,
                                                      capture::kPixelFormatYUYV, capture::FourCC('H', '2', '6', '4')};
  const capture::PixelFormat format = in.PickValueInArray(kFormats);
  const std::vector<std::uint8_t> frame = in.ConsumeRemainingBytes<std::uint8_t>();

  (void)capture::HasHuffmanTables(frame);
  auto r = capture::encodeJpeg(frame, width, height, format);
  if (!r) return 0;
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  const bool ok = tjDecompressHeader3(d, r->data(), static_cast<unsigned long>(r->size()), &w, &h, &ss, &cs) == 0;
  tjDestroy(d);
  Check(ok, "the result is a JPEG");
  Check(w > 0 && h > 0 && w <= capture::kMaxFrameSide && h <= capture::kMaxFrameSide, "the result's size is sane");
  if (width > 0 && height > 0) Check(w <= width && h <= height, "the result fits the device's size");
  return 0;
}
