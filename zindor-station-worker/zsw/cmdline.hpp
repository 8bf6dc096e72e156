// The worker's command line: one option per field of Options, named after the lower-cased field
// name with a leading "--". Text options take a value ("--pd value" or "--pd=value"); flags take
// none (an explicit "--nu=true" / "--nu=false" is accepted as well).
#pragma once

#include <string>
#include <vector>

#include "settings/worker_settings.hpp"
#include "tutil/exit_status.hpp"

namespace zsw {

using settings::Options;

struct ParseOutcome {
  enum class Kind { Run, Help, Error } kind = Kind::Run;
  Options options;
  std::string error;  // text after "error: " for Kind::Error
  std::vector<std::string> unknown;  // arguments that matched no option
};

// Parses args (without the program name). Writes nothing; see RunCommandLine for the messages.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// The usage text (several lines, ending in a line break).
std::string UsageText(const std::string& program);

// Parses argv and prints what the parser reports: "unknown argument %s" on standard output for
// each unknown argument; for --help the usage on standard output; for a malformed value the
// usage and an "error:" line on standard error. Returns none to go on, otherwise the exit status
// (Ok for --help, CommandLineError for a malformed value).
std::optional<tutil::ExitStatus> RunCommandLine(int argc, char** argv, Options& out);

// The arguments joined by single blanks for the "Started" line, with the value of
// --localhttpcreds masked.
std::string MaskedArgsText(const std::vector<std::string>& args);

}  // namespace zsw
