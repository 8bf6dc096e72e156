#include "appidentity/appidentity.hpp"

#include <atomic>

#include "appidentity/build_settings.hpp"
#include "tutil/log.hpp"

#ifndef ZS_APP_PROCESS_NAME
#error "ZS_APP_PROCESS_NAME must be set by the build"
#endif

namespace appidentity {

namespace {

// Dots are replaced after joining, so those in any part change: "app", "1.2.0", "axis", "arm64",
// "release" give "app_1-2-0_axis_arm64_release".
std::string PackageName(const Identity& s) {
  std::string name = s.internalName + "_" + s.version + "_" + s.platform + "_" + s.arch + "_" + s.buildType;
  for (auto& c : name)
    if (c == '.') c = '-';
  return name;
}

// The function-local static is initialised on the first call, even when several threads arrive
// together, and its address then stays valid for use by Current().
const IdentityScope::Installed& BuildInstalled() {
  static const IdentityScope::Installed build = [] {
    IdentityScope::Installed b{.identity = {.name = buildsettings::kAppName,
                                            .internalName = buildsettings::kAppInternalName,
                                            .processName = ZS_APP_PROCESS_NAME,
                                            .version = buildsettings::kAppVersion,
                                            .buildType = buildsettings::kAppBuildType,
                                            .platform = buildsettings::kAppPlatform,
                                            .arch = buildsettings::kAppArch,
                                            .dppct = buildsettings::kDPPCT},
                               .packageName = {}};
    b.packageName = PackageName(b.identity);
    return b;
  }();
  return build;
}

// The identity the queries read: the build's unless a scope is active.
std::atomic<const IdentityScope::Installed*> gInstalled{nullptr};

const IdentityScope::Installed& Current() {
  const IdentityScope::Installed* i = gInstalled.load();
  return i != nullptr ? *i : BuildInstalled();
}

const Identity& S() { return Current().identity; }

// A plain string without a lock, unlike the pointer above, so a write must not overlap a read on
// another thread.
std::string gPlatformOption;

}  // namespace

const Identity& BuildIdentity() { return BuildInstalled().identity; }

IdentityScope::IdentityScope(Identity identity)
    : installed_{.identity = std::move(identity), .packageName = {}},
      previous_(gInstalled.load()),
      previousPlatformOption_(gPlatformOption) {
  installed_.packageName = PackageName(installed_.identity);
  // Published last, once the package name is filled in. The pointer refers to a member of this
  // object, so references the queries return end with the scope.
  gInstalled.store(&installed_);
}

IdentityScope::~IdentityScope() {
  gInstalled.store(previous_);
  // Drops any option set during the scope.
  gPlatformOption = std::move(previousPlatformOption_);
}

const std::string& AppName() { return S().name; }
const std::string& AppInternalName() { return S().internalName; }
const std::string& AppProcessName() { return S().processName; }
const std::string& AppVersion() { return S().version; }
const std::string& AppBuildType() { return S().buildType; }
const std::string& AppPlatform() { return S().platform; }
const std::string& AppArch() { return S().arch; }
const std::string& DPPCT() { return S().dppct; }

void SetPlatformOption(std::string value) { gPlatformOption = std::move(value); }

const std::string& GetAppPackageName() { return Current().packageName; }

std::string GetAppPlatform() {
  if (!gPlatformOption.empty() && gPlatformOption != S().platform) {
    tutil::LogWarnf("Unmatched platform! %s != %s", gPlatformOption, S().platform);
  }
  return S().platform;
}

bool AppPlatform_IsAxis() { return GetAppPlatform() == "axis"; }
bool AppPlatform_IsHikvision() { return GetAppPlatform() == "hikvision"; }
bool AppPlatform_IsSAST() { return GetAppPlatform() == "sast"; }

bool InitializeAppIdentity() {
  if (S().buildType.empty()) {
    tutil::LogError("Missing AppBuildType");
    return false;
  }
  if (S().version.empty()) {
    tutil::LogError("Missing AppVersion");
    return false;
  }
  return true;
}

}  // namespace appidentity
