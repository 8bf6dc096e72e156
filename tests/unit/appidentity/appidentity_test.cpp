#include "appidentity/appidentity.hpp"

#include <gtest/gtest.h>

#include "support/identity.hpp"

#include "tutil/log.hpp"

namespace appidentity {
namespace {

using testsupport::IdentityChanges;
using testsupport::ScopedIdentity;

class IdentityTest : public ::testing::Test {};

// The settings are given as version, build type, platform, architecture and internal name, but the
// package name joins them as name, version, platform, architecture and build type. Dots inside a
// setting become dashes, so "arm.v7" gives "arm-v7" and underscores remain the separators.
TEST_F(IdentityTest, PackageNameFromTheFiveSettings) {
  struct Case {
    IdentityChanges o;
    const char* want;
  } cases[] = {
      {{"1.0.820", "prod", "linux", "armv6", "zrzsnx"}, "zrzsnx_1-0-820_linux_armv6_prod"},
      {{"1.0.821", "dev", "hikvision", "arm.v7", "zr.zsnx"}, "zr-zsnx_1-0-821_hikvision_arm-v7_dev"},
      {{"2.0.0", "local", "axis", "mips", "zrzsnx"}, "zrzsnx_2-0-0_axis_mips_local"},
  };
  for (const auto& c : cases) {
    ScopedIdentity identity(c.o);
    EXPECT_EQ(GetAppPackageName(), c.want);
    // Each case installs a new identity, so a cached name must not survive from the case before:
    // the first expectation would then fail.
    EXPECT_EQ(GetAppPackageName(), c.want) << "cached value stays the same";
  }
}

TEST_F(IdentityTest, ArchFollowsTheTargetUnlessTheBuildSetsIt) {
#if ZS_TEST_APP_ARCH_EXPLICIT
  GTEST_SKIP() << "this build sets ZS_APP_ARCH explicitly (" << AppArch() << ")";
#else
  // The update service is asked for programs of this architecture: they must run here.
#if defined(__x86_64__)
  const char* want = "amd64";
#elif defined(__aarch64__)
  const char* want = "arm64";
#elif defined(__arm__)
  // __arm__ is defined for every 32-bit ARM target, so a build for ARMv7 is expected to report
  // armv6 as well.
  const char* want = "armv6";
#else
#error "no AppArch expected for this target"
#endif
  EXPECT_EQ(AppArch(), want);
  // The underscores on both sides make the architecture match as a whole field and not as part of
  // another one.
  EXPECT_NE(GetAppPackageName().find(std::string("_") + want + "_"), std::string::npos) << GetAppPackageName();
#endif
}

// The option never changes the platform that is reported. An empty option is ignored, and the
// comparison is case-sensitive, so "Linux" counts as a mismatch.
TEST_F(IdentityTest, PlatformOptionOnlyLogs) {
  ScopedIdentity identity({.platform = "linux"});
  struct Case {
    const char* option;
    int lines;
  } cases[] = {{"", 0}, {"linux", 0}, {"hikvision", 1}, {"Linux", 1}};
  for (const auto& c : cases) {
    tutil::ScopedLogCapture log;
    SetPlatformOption(c.option);
    EXPECT_EQ(GetAppPlatform(), "linux");
    EXPECT_EQ(GetAppPlatform(), "linux");
    EXPECT_FALSE(AppPlatform_IsHikvision());
    // Three calls above look up the platform: GetAppPlatform twice and AppPlatform_IsHikvision
    // once. A mismatch therefore gives 3 lines, and setting the option adds none.
    EXPECT_EQ(log->Count("Unmatched platform!"), 3 * c.lines) << c.option << ": one line on every call";
    if (c.lines > 0) {
      EXPECT_EQ(log->Lines()[0], std::string("Unmatched platform! ") + c.option + " != linux");
    }
  }
}

// At most one check is true for a platform, and names without a check of their own, such as
// "dahua", answer false to all three while still being reported unchanged.
TEST_F(IdentityTest, PlatformChecks) {
  struct Case {
    const char* platform;
    bool axis, hik, sast;
  } cases[] = {{"axis", true, false, false}, {"hikvision", false, true, false}, {"sast", false, false, true},
               {"linux", false, false, false}, {"dahua", false, false, false}};
  for (const auto& c : cases) {
    ScopedIdentity identity({.platform = c.platform});
    EXPECT_EQ(AppPlatform_IsAxis(), c.axis) << c.platform;
    EXPECT_EQ(AppPlatform_IsHikvision(), c.hik) << c.platform;
    EXPECT_EQ(AppPlatform_IsSAST(), c.sast) << c.platform;
    EXPECT_EQ(GetAppPlatform(), c.platform);
  }
}

// The build type is looked at before the version and the first gap ends the check: with both empty
// there is one line, about the build type.
TEST_F(IdentityTest, InitializeReportsFirstMissingSetting) {
  struct Case {
    const char* version;
    const char* buildType;
    bool ok;
    std::vector<std::string> lines;
  } cases[] = {
      {"1.0.820", "prod", true, {}},
      {"", "", false, {"Missing AppBuildType"}},
      {"1.0.820", "", false, {"Missing AppBuildType"}},
      {"", "prod", false, {"Missing AppVersion"}},
  };
  for (const auto& c : cases) {
    tutil::ScopedLogCapture log;
    ScopedIdentity identity({.version = c.version, .buildType = c.buildType});
    EXPECT_EQ(InitializeAppIdentity(), c.ok);
    EXPECT_EQ(log->Lines(), c.lines);
  }
}

TEST_F(IdentityTest, ScopesNestAndRestoreTheIdentityAndThePlatformOption) {
  // Taken before any scope opens, so that the end of the test can compare against the build's own
  // name.
  const std::string buildPackage = GetAppPackageName();
  {
    Identity outer = BuildIdentity();
    outer.platform = "axis";
    outer.version = "2.0.0";
    IdentityScope a(outer);
    // Set inside the outer scope, so it has to come back when the inner scope ends and be gone
    // when the outer one does.
    SetPlatformOption("hikvision");
    {
      ScopedIdentity b({.platform = "sast"});
      EXPECT_EQ(AppPlatform(), "sast");
      EXPECT_EQ(AppVersion(), BuildIdentity().version) << "a scope starts from the build, not the one before";
      SetPlatformOption("linux");
    }
    EXPECT_EQ(AppPlatform(), "axis");
    EXPECT_EQ(AppVersion(), "2.0.0");
    // Only platform and version were changed in the outer identity, so the other parts are still
    // the build's. This also shows that the cached name follows the return from the inner scope.
    EXPECT_EQ(GetAppPackageName(), "zrzsnx_2-0-0_axis_" + AppArch() + "_" + AppBuildType());
    tutil::ScopedLogCapture log;
    EXPECT_EQ(GetAppPlatform(), "axis");
    // The option is "hikvision" again and not the "linux" set in the inner scope. The capture
    // opens after the earlier lookups, so exactly one line is expected.
    EXPECT_EQ(log->Lines(), std::vector<std::string>{"Unmatched platform! hikvision != axis"});
  }
  EXPECT_EQ(AppPlatform(), BuildIdentity().platform);
  EXPECT_EQ(GetAppPackageName(), buildPackage);
  tutil::ScopedLogCapture log;
  (void)GetAppPlatform();
  EXPECT_EQ(log->Lines().size(), 0u) << "the option set inside the scopes is gone";
}

// No scope is open here, so these are the values compiled into the test program, and they must be
// complete enough for InitializeAppIdentity to succeed.
TEST_F(IdentityTest, BuildValues) {
  EXPECT_EQ(AppProcessName(), "zsw");
  EXPECT_EQ(AppInternalName(), "zrzsnx");
  EXPECT_EQ(DPPCT().size(), 32u);
  EXPECT_TRUE(InitializeAppIdentity());
}

}  // namespace
}  // namespace appidentity
