// The build's identity with some settings changed, in force for the lifetime of the object (see
// appidentity::IdentityScope): for tests of platform-, version- and build-type-dependent code.
#pragma once

#include "appidentity/appidentity.hpp"

namespace testsupport {

// The settings to change; a null one keeps the build's value.
struct IdentityChanges {
  const char* version = nullptr;
  const char* buildType = nullptr;
  const char* platform = nullptr;
  const char* arch = nullptr;
  const char* internalName = nullptr;
};

inline appidentity::Identity BuildIdentityWith(const IdentityChanges& c) {
  appidentity::Identity id = appidentity::BuildIdentity();
  if (c.version) id.version = c.version;
  if (c.buildType) id.buildType = c.buildType;
  if (c.platform) id.platform = c.platform;
  if (c.arch) id.arch = c.arch;
  if (c.internalName) id.internalName = c.internalName;
  return id;
}

class ScopedIdentity : public appidentity::IdentityScope {
 public:
  explicit ScopedIdentity(const IdentityChanges& c) : appidentity::IdentityScope(BuildIdentityWith(c)) {}
};

}  // namespace testsupport
