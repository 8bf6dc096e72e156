// The command line of both station programs in one record: every option the worker or the runner
// takes, named after the lower-cased field name with a leading "--" (--pd, --nu). Which program
// takes which, and what each means, is the one option table (appidentity/option_help.cpp).
#pragma once

#include <string>

namespace tutil {

struct StationOptions {
  std::string Config;
  std::string PD;
  std::string Platform;
  bool NU = false;
  bool UpgradeZsr = false;
  std::string ZsrVersion;  // the worker's only
  bool NoRespawn = false;
  bool Log = false;
  bool TestFrame = false;
  bool DisableDeviceReboot = false;
  std::string LocalHttpCreds;  // the worker's only
  // Print the worker's state, or the version, and exit (nothing is started).
  bool Status = false;
  bool Json = false;  // with Status: as JSON
  bool Version = false;
};

}  // namespace tutil
