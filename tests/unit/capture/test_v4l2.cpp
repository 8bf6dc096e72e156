// Frame-size entries, their order and text, the time-out error, and the configured frame size.
// The wrapper's system calls are exercised through the fake device in test_webcam.cpp.
#include <gtest/gtest.h>

#include "capture/v4l2.hpp"
#include "capture/webcam.hpp"

using capture::v4l2::FrameSize;

TEST(V4l2FrameSize, TextOfDiscreteAndStepwiseEntries) {
  struct Case {
    FrameSize size;
    const char* text;
  } cases[] = {
      {{1280, 1280, 0, 720, 720, 0}, "1280x720"},
      {{160, 1920, 8, 120, 1080, 4}, "[160-1920;8]x[120-1080;4]"},
      {{1, 4096, 1, 1, 2160, 1}, "[1-4096;1]x[1-2160;1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.size.String(), c.text);
}

TEST(V4l2FrameSize, SortedByAreaOfTheMaximumSize) {
  capture::v4l2::FrameSizes sizes = {
      {640, 640, 0, 480, 480, 0},
      {1920, 1920, 0, 1080, 1080, 0},
      {160, 1280, 16, 120, 720, 16},  // ranks by its maximum, 1280x720
      {320, 320, 0, 240, 240, 0},
      {1080, 1080, 0, 1920, 1920, 0},  // same area as 1920x1080
  };
  capture::v4l2::SortFrameSizes(sizes);
  std::vector<std::uint64_t> areas;
  for (const auto& s : sizes) areas.push_back(s.Area());
  EXPECT_EQ(areas, (std::vector<std::uint64_t>{320 * 240, 640 * 480, 1280 * 720, 1920 * 1080, 1920 * 1080}));
  EXPECT_EQ(sizes[2].String(), "[160-1280;16]x[120-720;16]");
}

// The time-out is told by its code: an error that only has the same words is another error.
TEST(V4l2Wait, TimeoutIsTellableFromOtherErrors) {
  const tutil::Error timeout(capture::v4l2::kTimeoutText, tutil::Errc::timed_out);
  EXPECT_TRUE(capture::v4l2::IsTimeout(timeout));
  EXPECT_FALSE(capture::v4l2::IsTimeout(tutil::Error(capture::v4l2::kTimeoutText)));
  EXPECT_FALSE(capture::v4l2::IsTimeout(tutil::Error("poll: Input/output error")));
  EXPECT_FALSE(capture::v4l2::IsTimeout(tutil::Error("wrapped", timeout)));
}

TEST(WebcamFrameResolution, UsableOnlyAsTwoPositiveDecimalNumbers) {
  struct Case {
    const char* text;
    bool usable;
    std::uint32_t w, h;
  } cases[] = {
      {"640x480", true, 640, 480},     {"1920x1080", true, 1920, 1080}, {"+800x600", true, 800, 600},
      {"640x", false, 0, 0},           {"640", false, 0, 0},            {"abc", false, 0, 0},
      {"640x0", false, 0, 0},          {"0x480", false, 0, 0},          {"x480", false, 0, 0},
      {"", false, 0, 0},               {"640x480x2", false, 0, 0},      {"640X480", false, 0, 0},
      {" 640x480", false, 0, 0},       {"640x480 ", false, 0, 0},       {"-640x480", false, 0, 0},
      {"4294967296x480", false, 0, 0}, {"2147483647x1", true, 2147483647u, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = capture::ParseFrameResolution(c.text);
    ASSERT_EQ(r.has_value(), c.usable);
    if (r) {
      EXPECT_EQ(r->first, c.w);
      EXPECT_EQ(r->second, c.h);
    }
  }
}
