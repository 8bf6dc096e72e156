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

// Every setting the queries above read.
struct Identity {
  std::string name;
  std::string internalName;
  std::string processName;
  std::string version;
  std::string buildType;
  std::string platform;
  std::string arch;
  std::string dppct;
};

// The settings of this build: what the queries read unless an IdentityScope is active.
const Identity& BuildIdentity();

// For its lifetime, the queries read the given identity instead (the package name is derived from
// it); the destructor restores the identity and the --platform option that were in force before.
// Scopes nest; destroy them in reverse order. The programs never install one: tests use it to run
// the code of other platforms, versions and build types.
class IdentityScope {
 public:
  explicit IdentityScope(Identity identity);
  ~IdentityScope();
  IdentityScope(const IdentityScope&) = delete;
  IdentityScope& operator=(const IdentityScope&) = delete;

  // An identity with its package name (computed once, when installed).
  struct Installed {
    Identity identity;
    std::string packageName;
  };

 private:
  Installed installed_;
  const Installed* previous_;
  std::string previousPlatformOption_;
};

}  // namespace appidentity
