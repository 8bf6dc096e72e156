// The runner's command line, read by the parser it shares with the worker (tutil/cmdline.hpp):
// option names are the lower-cased field names ("--pd"); strings take
// a value ("--pd value" or "--pd=value"), booleans none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tutil/exit_status.hpp"

namespace zsr {

struct Options {
  std::string Config;
  std::string PD;
  std::string Platform;
  bool NU = false;
  bool UpgradeZsr = false;
  bool NoRespawn = false;
  bool Log = false;
  bool TestFrame = false;
  bool DisableDeviceReboot = false;
  // Print the worker's state, or the version, and exit (no worker is started).
  bool Status = false;
  bool Json = false;  // with Status: as JSON
  bool Version = false;
};

struct ParsedOptions {
  Options options;
  // Set when the program must end at once: Ok after --help, CommandLineError after a malformed
  // value.
  std::optional<tutil::ExitStatus> exitCode;
};

// Parses args (without the program name). Unknown arguments are reported on standard output
// ("unknown argument X") and ignored; --help prints the usage on standard output; a malformed
// value prints the usage and an "error:" line on standard error.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

}  // namespace zsr
