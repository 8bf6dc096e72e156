// Thin wrapper over the Video4Linux2 capture interface: open a device, list its pixel formats and
// frame sizes, set a format, stream through memory-mapped buffers, wait for a frame with a
// time-out, dequeue and requeue buffers, close. Every buffer is given back and every mapping and
// descriptor released by Close (also run by the destructor).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/jpeg.hpp"
#include "tutil/error.hpp"

namespace capture::v4l2 {

struct FormatDescription {
  PixelFormat format = 0;
  std::string description;
};

// One frame-size entry of a format. Discrete sizes have min == max and steps of 0.
struct FrameSize {
  std::uint32_t MinWidth = 0;
  std::uint32_t MaxWidth = 0;
  std::uint32_t StepWidth = 0;
  std::uint32_t MinHeight = 0;
  std::uint32_t MaxHeight = 0;
  std::uint32_t StepHeight = 0;

  // "1280x720" for a discrete size, "[160-1920;8]x[120-1080;8]" for a stepwise range.
  std::string String() const;
  std::uint64_t Area() const { return static_cast<std::uint64_t>(MaxWidth) * MaxHeight; }
};

// Sorts by area (maximum width times maximum height), smallest first.
using FrameSizes = std::vector<FrameSize>;
void SortFrameSizes(FrameSizes& sizes);

struct ImageFormat {
  PixelFormat format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A dequeued buffer; data points into the mapping and is valid until the buffer is given back.
struct Frame {
  std::span<const std::uint8_t> data;
  std::uint32_t index = 0;
};

// Text of the error WaitForFrame returns when no frame came in time; IsTimeout tells that error
// (code tutil::Errc::timed_out, not wrapped) from all others.
inline constexpr const char* kTimeoutText = "timeout waiting for frame";
bool IsTimeout(const tutil::Error& err);

class Device {
 public:
  // Opens the device node (read/write, non-blocking) and checks that it can capture video
  // through streaming I/O.
  static tutil::Result<std::unique_ptr<Device>> Open(const std::string& path);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool IsStreaming() const { return streaming_; }
  // Number of buffers to request when streaming starts.
  tutil::Status SetBufferCount(std::uint32_t count);

  tutil::Result<std::vector<FormatDescription>> GetSupportedFormats();
  tutil::Result<FrameSizes> GetSupportedFrameSizes(PixelFormat format);
  // Sets format and size; returns what the driver actually chose.
  tutil::Result<ImageFormat> SetImageFormat(PixelFormat format, std::uint32_t width, std::uint32_t height);

  // Requests and maps the buffers, queues them all and starts the stream.
  tutil::Status StartStreaming();
  // Waits up to timeoutSeconds for a filled buffer. A time-out is an error for which IsTimeout
  // holds.
  tutil::Status WaitForFrame(std::uint32_t timeoutSeconds);
  // Dequeues a frame and gives its buffer straight back (discards the frame).
  tutil::Status ReadFrameAndRelease();
  // Dequeues a frame; the caller gives it back with ReleaseFrame.
  tutil::Result<Frame> TakeFrame();
  tutil::Status ReleaseFrame(std::uint32_t index);

  // Stops the stream, unmaps and frees the buffers and closes the descriptor. Idempotent.
  void Close();

 private:
  explicit Device(int fd) : fd_(fd) {}
  tutil::Status dequeue(std::uint32_t& index, std::uint32_t& bytesUsed);
  tutil::Status queue(std::uint32_t index);
  void releaseBuffers();

  struct Mapping {
    void* addr = nullptr;
    std::size_t length = 0;
    bool queued = false;
  };

  int fd_ = -1;
  std::uint32_t bufferCount_ = 2;
  bool streaming_ = false;
  bool buffersRequested_ = false;
  std::vector<Mapping> buffers_;
};

}  // namespace capture::v4l2
