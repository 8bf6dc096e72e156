#include "appidentity/appidentity.hpp"

#include <mutex>

#include "appidentity/build_settings.hpp"
#include "tutil/log.hpp"

#ifndef ZS_APP_PROCESS_NAME
#error "ZS_APP_PROCESS_NAME must be set by the build"
#endif

namespace appidentity {

namespace {

struct Settings {
  std::string name = buildsettings::kAppName;
  std::string internalName = buildsettings::kAppInternalName;
  std::string processName = ZS_APP_PROCESS_NAME;
  std::string version = buildsettings::kAppVersion;
  std::string buildType = buildsettings::kAppBuildType;
  std::string platform = buildsettings::kAppPlatform;
  std::string arch = buildsettings::kAppArch;
  std::string dppct = buildsettings::kDPPCT;
};

Settings& S() {
  static Settings s;
  return s;
}

std::string gPlatformOption;
std::string gPackageName;

}  // namespace

const std::string& AppName() { return S().name; }
const std::string& AppInternalName() { return S().internalName; }
const std::string& AppProcessName() { return S().processName; }
const std::string& AppVersion() { return S().version; }
const std::string& AppBuildType() { return S().buildType; }
const std::string& AppPlatform() { return S().platform; }
const std::string& AppArch() { return S().arch; }
const std::string& DPPCT() { return S().dppct; }

void SetPlatformOption(std::string value) { gPlatformOption = std::move(value); }

const std::string& GetAppPackageName() {
  if (!gPackageName.empty()) return gPackageName;
  const Settings& s = S();
  std::string name = s.internalName + "_" + s.version + "_" + s.platform + "_" + s.arch + "_" + s.buildType;
  for (auto& c : name)
    if (c == '.') c = '-';
  gPackageName = name;
  return gPackageName;
}

std::string GetAppPlatform() {
  if (!gPlatformOption.empty() && gPlatformOption != S().platform) {
    tutil::Logf("Unmatched platform! %s != %s", gPlatformOption, S().platform);
  }
  return S().platform;
}

bool AppPlatform_IsAxis() { return GetAppPlatform() == "axis"; }
bool AppPlatform_IsHikvision() { return GetAppPlatform() == "hikvision"; }
bool AppPlatform_IsSAST() { return GetAppPlatform() == "sast"; }

bool InitializeAppIdentity() {
  if (S().buildType.empty()) {
    tutil::Log("Missing AppBuildType");
    return false;
  }
  if (S().version.empty()) {
    tutil::Log("Missing AppVersion");
    return false;
  }
  return true;
}

void OverrideIdentityForTest(const IdentityOverride& o) {
  Settings& s = S();
  if (o.version) s.version = o.version;
  if (o.buildType) s.buildType = o.buildType;
  if (o.platform) s.platform = o.platform;
  if (o.arch) s.arch = o.arch;
  if (o.internalName) s.internalName = o.internalName;
  gPackageName.clear();
}

void ResetIdentityForTest() {
  S() = Settings{};
  gPackageName.clear();
  gPlatformOption.clear();
}

}  // namespace appidentity
