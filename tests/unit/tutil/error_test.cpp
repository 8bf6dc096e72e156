#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "support/temp_dir.hpp"
#include "tutil/error.hpp"
#include "tutil/files.hpp"
#include "tutil/format.hpp"
#include "tutil/syserr.hpp"

// A module's kinds of failure, declared the way every module declares its own.
namespace kindtest {
enum class ToyErrc { jammed = 1, empty };
const char* ErrorDomain(ToyErrc) { return "toy"; }
std::string_view ErrorKindText(ToyErrc k) { return k == ToyErrc::jammed ? "Jammed" : "Empty"; }
}  // namespace kindtest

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

// A module's kind is an error code of that module's category: it names the module, tells its
// kinds from each other and from the same value of another category, and logs as its text.
TEST(ErrorCode, ModuleKindsHaveTheirOwnCategory) {
  using kindtest::ToyErrc;
  const tutil::Error e("feeder", ToyErrc::jammed, tutil::Error("motor stalled"));
  EXPECT_EQ(e.code.category().name(), std::string("toy"));
  EXPECT_EQ(e.code.message(), "Jammed");
  EXPECT_EQ(&e.code.category(), &tutil::CategoryOf<ToyErrc>());
  EXPECT_TRUE(e.Is(ToyErrc::jammed));
  EXPECT_FALSE(e.Is(ToyErrc::empty));
  EXPECT_FALSE(e.Is(tutil::Errc::timed_out));  // value 1 of another category
  EXPECT_NE(tutil::MakeErrorCode(ToyErrc::jammed), tutil::MakeErrorCode(tutil::Errc::timed_out));
  EXPECT_EQ(e.What(), "feeder: motor stalled");  // the kind never changes the text
  EXPECT_EQ(tutil::Sprintf("kind: %s, %v", ToyErrc::empty, ToyErrc::jammed), "kind: Empty, Jammed");
  EXPECT_EQ(tutil::Sprintf("%s", tutil::Errc::busy), "busy");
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
