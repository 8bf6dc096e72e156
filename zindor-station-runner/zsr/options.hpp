// The runner's command line, read by the parser it shares with the worker (tutil/cmdline.hpp)
// from the option table it shares with the worker (appidentity/option_help.hpp): option names are
// the lower-cased field names ("--pd"); strings take a value ("--pd value" or "--pd=value"),
// booleans none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tutil/exit_status.hpp"
#include "tutil/station_options.hpp"

namespace zsr {

// Parsed command line (the options of both programs; the runner takes those of its usage).
using Options = tutil::StationOptions;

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
