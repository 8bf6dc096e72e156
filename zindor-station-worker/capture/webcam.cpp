#include "capture/webcam.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "capture/jpeg.hpp"
#include "capture/v4l2.hpp"
#include "tutil/clock.hpp"
#include "tutil/format.hpp"
#include "tutil/log.hpp"

namespace capture {

namespace {

constexpr std::uint32_t kBufferCount = 2;
constexpr tutil::Duration kWarmupDelay = std::chrono::seconds(3);
constexpr std::uint32_t kFrameWaitSeconds = 10;
constexpr int kTimeoutBudget = 3;
constexpr int kSkipFrames = 1;
// A device that keeps handing out empty buffers must not hold the capture (and the camera
// lease) forever.
constexpr int kMaxZeroLengthFrames = 5;

bool isSupported(PixelFormat f) { return f == kPixelFormatMJPG || f == kPixelFormatPJPG || f == kPixelFormatYUYV; }

// A decimal 32-bit integer as the configuration writes it (optional sign, digits only).
std::optional<std::int32_t> parseInt32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string describe(const std::vector<v4l2::FormatDescription>& formats, PixelFormat f) {
  for (const auto& d : formats) {
    if (d.format == f) return d.description;
  }
  return PixelFormatText(f);
}

// Gives a taken buffer back when the frame is done with, on every way out.
class TakenFrame {
 public:
  TakenFrame(v4l2::Device& dev, std::uint32_t index) : dev_(dev), index_(index) {}
  ~TakenFrame() { Release(); }
  TakenFrame(const TakenFrame&) = delete;
  TakenFrame& operator=(const TakenFrame&) = delete;
  void Release() {
    if (held_) {
      held_ = false;
      (void)dev_.ReleaseFrame(index_);
    }
  }

 private:
  v4l2::Device& dev_;
  std::uint32_t index_;
  bool held_ = true;
};

// Opens the device and, unless it already streams, asks for the capture buffers.
tutil::Result<std::unique_ptr<v4l2::Device>> openDevice(const std::string& path) {
  auto opened = v4l2::Device::Open(path);
  if (!opened) return tutil::Fail(tutil::Sprintf("Error webcam open: %s", opened.error()));
  std::unique_ptr<v4l2::Device> dev = std::move(*opened);
  if (!dev->IsStreaming()) {
    if (auto st = dev->SetBufferCount(kBufferCount); !st) {
      return tutil::Fail(tutil::Sprintf("Error webcam open: %s", st.error()));
    }
  }
  return dev;
}

tutil::Result<std::vector<v4l2::FormatDescription>> listFormats(v4l2::Device& dev) {
  auto formats = dev.GetSupportedFormats();
  if (!formats) return tutil::Fail(tutil::Sprintf("Error webcam open: %s", formats.error()));
  tutil::Logln("Available formats:");
  std::string list;
  for (const auto& f : *formats) list += f.description + ", ";
  tutil::Log(list);
  return formats;
}

// The format whose description is the stream type (it must be one the capture can encode), or
// else the first format the capture can encode.
tutil::Result<v4l2::FormatDescription> chooseFormat(const std::vector<v4l2::FormatDescription>& formats,
                                                    const std::string& streamType) {
  for (const auto& f : formats) {
    if (f.description == streamType) {
      if (!isSupported(f.format)) return tutil::Fail(tutil::Sprintf("Format is not supported '%s'", f.description));
      return f;
    }
  }
  tutil::LogWarnf("Format '%s' not found, attempting default", streamType);
  for (const auto& f : formats) {
    if (isSupported(f.format)) return f;
  }
  return tutil::Fail("No fromat found");
}

// The frame sizes of the format, smallest first.
v4l2::FrameSizes listFrameSizes(v4l2::Device& dev, const v4l2::FormatDescription& format) {
  auto listed = dev.GetSupportedFrameSizes(format.format);
  v4l2::FrameSizes sizes;
  if (listed) {
    sizes = std::move(*listed);
  } else {
    // Some drivers cannot list sizes; a configured size still works, so only log it.
    tutil::LogErrorln("Error listing frame sizes:", listed.error());
  }
  v4l2::SortFrameSizes(sizes);
  tutil::Logln("Supported frame sizes for format:", format.description);
  std::string sizeList;
  for (const auto& size : sizes) sizeList += size.String() + ", ";
  tutil::Log(sizeList);
  return sizes;
}

// The configured frame size, or else the largest one listed.
tutil::Result<std::pair<std::uint32_t, std::uint32_t>> chooseFrameSize(const std::string& resolution,
                                                                       const v4l2::FrameSizes& sizes) {
  std::uint32_t width = 0, height = 0;
  if (auto wanted = ParseFrameResolution(resolution)) {
    width = wanted->first;
    height = wanted->second;
  } else if (!sizes.empty()) {
    width = sizes.back().MaxWidth;
    height = sizes.back().MaxHeight;
  }
  if (width == 0 || height == 0) return tutil::Fail("No matching frame size");
  return std::make_pair(width, height);
}

// The format and size the device settled on, which may differ from the ones asked for.
struct StreamFormat {
  PixelFormat format;
  int width;
  int height;
};

tutil::Result<StreamFormat> setStreamFormat(v4l2::Device& dev, const std::vector<v4l2::FormatDescription>& formats,
                                            const v4l2::FormatDescription& chosen, std::uint32_t width,
                                            std::uint32_t height) {
  tutil::Logln("Request:", chosen.description, tutil::Sprintf("%dx%d", width, height));
  auto set = dev.SetImageFormat(chosen.format, width, height);
  if (!set) return tutil::Fail(tutil::Sprintf("SetImageFormat return error: %s", set.error()));
  const StreamFormat stream{set->format, static_cast<int>(set->width), static_cast<int>(set->height)};
  tutil::Logf("Result: %s %dx%d\n", describe(formats, stream.format), stream.width, stream.height);
  return stream;
}

// Waits for frames until one with data arrives after the skipped ones, and encodes it as JPEG.
// Wait time-outs and empty frames are retried a few times each.
tutil::Result<Bytes> readFrame(v4l2::Device& dev, const StreamFormat& stream) {
  int timeoutsLeft = kTimeoutBudget;
  int framesToSkip = kSkipFrames;
  int zeroLength = 0;
  for (;;) {
    tutil::Logln("Wait frame..");
    if (auto st = dev.WaitForFrame(kFrameWaitSeconds); !st) {
      if (!v4l2::IsTimeout(st.error())) {
        return tutil::Fail(tutil::Sprintf("Unknown error webcam wait frame: %s", st.error()));
      }
      if (timeoutsLeft <= 1) return tutil::Fail(tutil::Sprintf("Webcam wait frame, aborting: %s", st.error()));
      tutil::LogWarnln("Webcam wait frame, retrying: ", st.error());
      --timeoutsLeft;
      continue;
    }

    --framesToSkip;
    if (framesToSkip >= 0) {
      if (auto st = dev.ReadFrameAndRelease(); !st) {
        tutil::LogErrorf("Error skipping frame: %s", st.error());
        return tutil::Fail(tutil::Sprintf("Error webcam skip frame: %s", st.error()));
      }
      tutil::Logln("Skipping frame, remaining: ", framesToSkip);
      continue;
    }

    auto frame = dev.TakeFrame();
    if (!frame) return tutil::Fail(tutil::Sprintf("Error webcam read frame: %s", frame.error()));
    TakenFrame taken(dev, frame->index);
    tutil::Logln("Got frm index: ", frame->index);
    if (frame->data.empty()) {
      taken.Release();
      tutil::LogWarnln("Skipped zero-length frame");
      if (++zeroLength >= kMaxZeroLengthFrames) {
        return tutil::Fail(tutil::Sprintf("Webcam delivered %d zero-length frames in a row, aborting", zeroLength));
      }
      continue;
    }
    auto jpeg = encodeJpeg(frame->data, stream.width, stream.height, stream.format);
    taken.Release();
    dev.Close();
    return jpeg;
  }
}

tutil::Result<Bytes> captureFrame(const std::string& path, const std::string& streamType,
                                  const std::string& resolution) {
  tutil::Logf("CameraConfig: %s, %s, %s\n", path, streamType, resolution);

  // The device closes when this goes out of scope, whichever way the capture ends.
  auto dev = openDevice(path);
  if (!dev) return tutil::Fail(dev.error());
  auto formats = listFormats(**dev);
  if (!formats) return tutil::Fail(formats.error());
  auto chosen = chooseFormat(*formats, streamType);
  if (!chosen) return tutil::Fail(chosen.error());
  const v4l2::FrameSizes sizes = listFrameSizes(**dev, *chosen);
  auto size = chooseFrameSize(resolution, sizes);
  if (!size) return tutil::Fail(size.error());
  auto stream = setStreamFormat(**dev, *formats, *chosen, size->first, size->second);
  if (!stream) return tutil::Fail(stream.error());

  if (auto st = (*dev)->StartStreaming(); !st) return tutil::Fail(tutil::Sprintf("Error webcam start: %s", st.error()));
  tutil::Logln("Warmup delay..");
  tutil::WaitFor(kWarmupDelay);
  return readFrame(**dev, *stream);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseFrameResolution(std::string_view text) {
  std::size_t x = text.find('x');
  if (x == std::string_view::npos || text.find('x', x + 1) != std::string_view::npos) return std::nullopt;
  auto w = parseInt32(text.substr(0, x));
  auto h = parseInt32(text.substr(x + 1));
  // Zero or negative sizes (and parts that are not numbers) mean no usable configured size.
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h));
}

tutil::Result<Bytes> getImage_Webcam_V4L2(const zindorapisv2::DeviceCameraConfig& camera) {
  std::string path = kDefaultWebcamDevice;
  std::string streamType = kDefaultWebcamStreamType;
  std::string resolution;
  if (camera.SourceConfig) {
    const auto& sc = *camera.SourceConfig;
    // An empty text is treated like an absent one: it cannot name a device or a format.
    if (sc.SourceID && !sc.SourceID->empty()) path = *sc.SourceID;
    if (sc.CaptureDeviceStreamType && !sc.CaptureDeviceStreamType->empty()) streamType = *sc.CaptureDeviceStreamType;
    if (sc.FrameResolution) resolution = *sc.FrameResolution;
  }
  return captureFrame(path, streamType, resolution);
}

}  // namespace capture
