// Build-time identity of the program and the platform query every platform-specific branch uses.
#pragma once

#include <string>

namespace appidentity {

// Settings of this build (the process name is "zsw" in the worker and "zsr" in the runner).
const std::string& AppName();
const std::string& AppInternalName();
const std::string& AppProcessName();
const std::string& AppVersion();
const std::string& AppBuildType();
const std::string& AppPlatform();
const std::string& AppArch();
const std::string& DPPCT();

// Stores the value of the --platform option (once, at start-up).
void SetPlatformOption(std::string value);

// internal name, version, platform, arch, build type joined with "_", every "." replaced by "-";
// computed once and cached.
const std::string& GetAppPackageName();
// Always the build platform; logs "Unmatched platform! %s != %s" when --platform differs.
std::string GetAppPlatform();
bool AppPlatform_IsAxis();
bool AppPlatform_IsHikvision();
bool AppPlatform_IsSAST();

// False (after logging the missing setting) when the build type or version is empty.
bool InitializeAppIdentity();

// Test seam: replaces the settings that the checks read (empty optional keeps the build value).
struct IdentityOverride {
  const char* version = nullptr;
  const char* buildType = nullptr;
  const char* platform = nullptr;
  const char* arch = nullptr;
  const char* internalName = nullptr;
};
void OverrideIdentityForTest(const IdentityOverride& o);
void ResetIdentityForTest();

}  // namespace appidentity
