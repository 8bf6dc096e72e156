#include "capture/v4l2.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tutil/format.hpp"

namespace capture::v4l2 {

namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// ioctl that restarts after a signal.
int xioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// Reads errno at the moment of the call, so failure paths build the error before releaseBuffers,
// whose own system calls could overwrite it.
tutil::Error sysError(const char* what) { return tutil::Error(tutil::Sprintf("%s: %s", what, errnoText(errno))); }

}  // namespace

std::string FrameSize::String() const {
  if (StepWidth == 0 && StepHeight == 0) return tutil::Sprintf("%dx%d", MaxWidth, MaxHeight);
  return tutil::Sprintf("[%d-%d;%d]x[%d-%d;%d]", MinWidth, MaxWidth, StepWidth, MinHeight, MaxHeight, StepHeight);
}

void SortFrameSizes(FrameSizes& sizes) {
  std::sort(sizes.begin(), sizes.end(), [](const FrameSize& a, const FrameSize& b) { return a.Area() < b.Area(); });
}

bool IsTimeout(const tutil::Error& err) { return err.Has(tutil::Errc::timed_out); }

tutil::Result<std::unique_ptr<Device>> Device::Open(const std::string& path) {
  // O_NONBLOCK makes a dequeue without a ready frame fail at once instead of blocking, which
  // leaves the waiting to poll in WaitForFrame.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tutil::Fail(tutil::Sprintf("open %s: %s", path, errnoText(errno)));
  // From here the Device owns the descriptor, so every early return below closes it through the
  // destructor.
  std::unique_ptr<Device> dev(new Device(fd));
  v4l2_capability cap{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
    tutil::Error err = sysError("VIDIOC_QUERYCAP");
    return tutil::Fail(tutil::Sprintf("%s is not a video device: %s", path, err.What()));
  }
  // One piece of hardware can expose several nodes. device_caps describes just the opened node,
  // while capabilities covers them all, so the narrower set is used when the driver fills it in.
  std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) return tutil::Fail(tutil::Sprintf("%s cannot capture video", path));
  if ((caps & V4L2_CAP_STREAMING) == 0) return tutil::Fail(tutil::Sprintf("%s does not support streaming", path));
  return dev;
}

Device::~Device() { Close(); }

tutil::Status Device::SetBufferCount(std::uint32_t count) {
  if (streaming_) return tutil::Fail("cannot change the buffer count while streaming");
  if (count == 0) return tutil::Fail("buffer count must be at least 1");
  bufferCount_ = count;
  return {};
}

tutil::Result<std::vector<FormatDescription>> Device::GetSupportedFormats() {
  std::vector<FormatDescription> out;
  // The driver gives no count: the index rises until EINVAL marks the end. EINVAL at index 0
  // therefore gives an empty list, not an error.
  for (std::uint32_t i = 0;; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_ENUM_FMT, &d) < 0) {
      if (errno == EINVAL) break;
      return tutil::Fail(sysError("VIDIOC_ENUM_FMT"));
    }
    // strnlen stays within the fixed-size field even if the text fills it without a terminator.
    std::size_t n = strnlen(reinterpret_cast<const char*>(d.description), sizeof(d.description));
    out.push_back({d.pixelformat, std::string(reinterpret_cast<const char*>(d.description), n)});
    if (i > 1024) break;  // a driver that never ends its list
  }
  return out;
}

tutil::Result<FrameSizes> Device::GetSupportedFrameSizes(PixelFormat format) {
  FrameSizes out;
  for (std::uint32_t i = 0;; ++i) {
    v4l2_frmsizeenum e{};
    e.index = i;
    e.pixel_format = format;
    if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &e) < 0) {
      if (errno == EINVAL) break;
      return tutil::Fail(sysError("VIDIOC_ENUM_FRAMESIZES"));
    }
    FrameSize fs;
    if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      fs.MinWidth = fs.MaxWidth = e.discrete.width;
      fs.MinHeight = fs.MaxHeight = e.discrete.height;
      out.push_back(fs);
    } else {
      fs.MinWidth = e.stepwise.min_width;
      fs.MaxWidth = e.stepwise.max_width;
      fs.StepWidth = e.stepwise.step_width;
      fs.MinHeight = e.stepwise.min_height;
      fs.MaxHeight = e.stepwise.max_height;
      fs.StepHeight = e.stepwise.step_height;
      out.push_back(fs);
      break;  // stepwise and continuous ranges are a single entry
    }
    if (i > 1024) break;
  }
  return out;
}

tutil::Result<ImageFormat> Device::SetImageFormat(PixelFormat format, std::uint32_t width, std::uint32_t height) {
  if (streaming_ || buffersRequested_) return tutil::Fail("cannot change the format while streaming");
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.pixelformat = format;
  f.fmt.pix.width = width;
  f.fmt.pix.height = height;
  // The driver may pick the field order, and it overwrites f with the format and size it can
  // deliver, so the values returned below are read after the call.
  f.fmt.pix.field = V4L2_FIELD_ANY;
  if (xioctl(fd_, VIDIOC_S_FMT, &f) < 0) return tutil::Fail(sysError("VIDIOC_S_FMT"));
  return ImageFormat{f.fmt.pix.pixelformat, f.fmt.pix.width, f.fmt.pix.height};
}

tutil::Status Device::StartStreaming() {
  if (streaming_) return {};
  v4l2_requestbuffers req{};
  req.count = bufferCount_;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0) return tutil::Fail(sysError("VIDIOC_REQBUFS"));
  buffersRequested_ = true;
  if (req.count == 0) return tutil::Fail("the device granted no capture buffers");
  // The driver may grant more or fewer buffers than asked, so req.count now rules. Null addresses
  // let a rollback skip what was not mapped: if mapping index 1 fails, just buffer 0 is unmapped.
  buffers_.assign(req.count, Mapping{});
  for (std::uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (xioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) {
      tutil::Error err = sysError("VIDIOC_QUERYBUF");
      releaseBuffers();
      return tutil::Fail(err);
    }
    void* p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
    if (p == MAP_FAILED) {
      tutil::Error err = sysError("mmap");
      releaseBuffers();
      return tutil::Fail(err);
    }
    buffers_[i].addr = p;
    buffers_[i].length = b.length;
  }
  for (std::uint32_t i = 0; i < buffers_.size(); ++i) {
    if (auto st = queue(i); !st) {
      releaseBuffers();
      return st;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
    tutil::Error err = sysError("VIDIOC_STREAMON");
    releaseBuffers();
    return tutil::Fail(err);
  }
  streaming_ = true;
  return {};
}

tutil::Status Device::WaitForFrame(std::uint32_t timeoutSeconds) {
  if (!streaming_) return tutil::Fail("device is not streaming");
  pollfd p{};
  p.fd = fd_;
  p.events = POLLIN;
  // The cap keeps the milliseconds inside an int: 2000000 s becomes 2000000000, below 2147483647.
  // A wait of 10 s becomes 10000.
  int ms = static_cast<int>(std::min<std::uint32_t>(timeoutSeconds, 2000000) * 1000);
  int rc;
  do {
    // A signal restarts the full wait, so the total can exceed timeoutSeconds.
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return tutil::Fail(sysError("poll"));
  if (rc == 0) return tutil::Fail(kTimeoutText, tutil::Errc::timed_out);
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) {
    return tutil::Fail("device reported an error while waiting for a frame");
  }
  return {};
}

tutil::Status Device::dequeue(std::uint32_t& index, std::uint32_t& bytesUsed) {
  if (!streaming_) return tutil::Fail("device is not streaming");
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd_, VIDIOC_DQBUF, &b) < 0) return tutil::Fail(sysError("VIDIOC_DQBUF"));
  if (b.index >= buffers_.size()) return tutil::Fail(tutil::Sprintf("device returned unknown buffer %d", b.index));
  buffers_[b.index].queued = false;
  index = b.index;
  // The driver's byte count is clamped to the mapping, so a Frame cannot reach past it: 5000
  // reported for a 4096-byte buffer becomes 4096.
  bytesUsed = static_cast<std::uint32_t>(std::min<std::size_t>(b.bytesused, buffers_[b.index].length));
  return {};
}

tutil::Status Device::queue(std::uint32_t index) {
  if (index >= buffers_.size()) return tutil::Fail(tutil::Sprintf("unknown buffer %d", index));
  // Makes a second release of the same buffer a no-op instead of a rejected ioctl.
  if (buffers_[index].queued) return {};
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  b.index = index;
  if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) return tutil::Fail(sysError("VIDIOC_QBUF"));
  buffers_[index].queued = true;
  return {};
}

tutil::Status Device::ReadFrameAndRelease() {
  std::uint32_t index = 0, used = 0;
  if (auto st = dequeue(index, used); !st) return st;
  return queue(index);
}

// Hands out a view into the mapping without copying. The driver cannot refill the buffer until
// ReleaseFrame, so with 2 buffers, two frames held at once leave it nothing to write to.
tutil::Result<Frame> Device::TakeFrame() {
  std::uint32_t index = 0, used = 0;
  if (auto st = dequeue(index, used); !st) return tutil::Fail(st.error());
  Frame f;
  f.index = index;
  f.data = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffers_[index].addr), used);
  return f;
}

tutil::Status Device::ReleaseFrame(std::uint32_t index) {
  if (!streaming_) return tutil::Fail("device is not streaming");
  return queue(index);
}

// Undoes StartStreaming from whatever point it reached. The order matters: the stream stops before
// the memory goes away, and the mappings go before the zero-count request, since a driver may
// refuse to free buffers that are still mapped. Ioctl failures are ignored and the teardown goes
// on.
void Device::releaseBuffers() {
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);  // also takes back every queued buffer
    streaming_ = false;
  }
  for (auto& m : buffers_) {
    if (m.addr != nullptr) ::munmap(m.addr, m.length);
  }
  buffers_.clear();
  if (buffersRequested_) {
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    xioctl(fd_, VIDIOC_REQBUFS, &req);
    buffersRequested_ = false;
  }
}

void Device::Close() {
  if (fd_ < 0) return;
  releaseBuffers();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace capture::v4l2
