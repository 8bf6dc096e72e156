#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "support/temp_dir.hpp"
#include "tutil/error.hpp"
#include "tutil/files.hpp"
#include "tutil/syserr.hpp"

namespace {

// An errno error carries its value in the generic category; the text is unchanged by the code.
TEST(ErrorCode, SysErrorCarriesErrno) {
  const struct {
    int err;
    std::errc want;
    const char* text;
  } cases[] = {
      {ENOSPC, std::errc::no_space_on_device, "write /x: no space left on device"},
      {EXDEV, std::errc::cross_device_link, "write /x: invalid cross-device link"},
      {ENOENT, std::errc::no_such_file_or_directory, "write /x: no such file or directory"},
  };
  for (const auto& c : cases) {
    tutil::Error e = tutil::SysError("write", "/x", c.err);
    EXPECT_EQ(e.What(), c.text);
    EXPECT_EQ(e.code, c.want) << c.text;
    EXPECT_EQ(e.code.category(), std::generic_category());
    EXPECT_TRUE(e.Is(c.want));
    EXPECT_FALSE(e.Is(std::errc::permission_denied));
    EXPECT_FALSE(e.Is(tutil::Errc::busy));
  }
}

// Is looks down the chain of causes; a plain message never matches a code, whatever it says.
TEST(ErrorCode, IsFindsTheCodeInTheChainAndNeverInTheText) {
  tutil::Error inner("timeout waiting for frame", tutil::Errc::timed_out);
  tutil::Error outer("capture", inner);
  EXPECT_FALSE(outer.code);
  EXPECT_TRUE(outer.Is(tutil::Errc::timed_out));
  EXPECT_FALSE(outer.Is(tutil::Errc::busy));
  EXPECT_FALSE(outer.Is(std::errc::timed_out));  // an errno value of another category
  EXPECT_EQ(outer.What(), "capture: timeout waiting for frame");

  tutil::Error same_words("timeout waiting for frame");
  EXPECT_FALSE(same_words.Is(tutil::Errc::timed_out));
  EXPECT_FALSE(tutil::Error().Is(std::error_code()));  // no code matches nothing

  auto failed = tutil::Result<int>(tutil::Fail("camerabusy", tutil::Errc::busy));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(tutil::Errc::busy));
  EXPECT_EQ(failed.error().code.category().name(), std::string("tutil"));
  EXPECT_EQ(failed.error().code.message(), "busy");
}

// The file helpers report the errno of the failing step as the code.
TEST(ErrorCode, FileHelpersCarryTheErrno) {
  testsupport::TempDir tmp;
  auto missing = tutil::ReadFile(tmp.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
  auto notDir = tutil::MkdirAll(tmp.WriteFile("file", "x"));
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(notDir.error().Is(std::errc::not_a_directory));
  if (tutil::FileExists("/dev/full")) {
    auto full = tutil::WriteFile("/dev/full", "data");
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().Is(std::errc::no_space_on_device)) << full.error().What();
  }
}

}  // namespace
