// The command-line parser of both programs. Each option is named after a field: the lower-cased
// field name with a leading "--". Text options take a value ("--pd value" or "--pd=value"; a
// separate value must not itself start with "--"); flags take none (an explicit "--nu=true" /
// "--nu=false", also 1/0, t/f, T/F, TRUE/FALSE, True/False, is accepted as well).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tutil {

struct OptionDef {
  std::string name;       // without "--"
  std::string valueName;  // shown in the usage; empty for flags
  std::string* text = nullptr;  // where a text option's value goes
  bool* flag = nullptr;         // where a flag's value goes
  std::string help;             // one line of meaning, shown in the usage
};

// What the usage says around the options: what the program is, and the meaning of --help.
struct UsageNotes {
  std::string summary;
  std::string helpMeaning = "display this help and exit";
};

struct CommandLineOutcome {
  enum class Kind { Run, Help, Error } kind = Kind::Run;
  std::string error;                 // text after "error: " for Kind::Error
  std::vector<std::string> unknown;  // arguments that matched no option
};

// Whether the parser takes arg as the separate value of the text option before it: anything but
// an argument that starts with "--" and has more after it ("-pw", "/data", "-" and "--" are values).
bool TakenAsSeparateValue(std::string_view arg);

// Parses args (without the program name) into the fields the definitions point at. Writes
// nothing; see RunCommandLine for the messages.
CommandLineOutcome ParseCommandLine(const std::vector<OptionDef>& defs, const std::vector<std::string>& args);

// The usage text (several lines, ending in a line break): the usage line, the summary, then one
// line per option with its meaning.
std::string CommandLineUsage(const std::string& program, const std::vector<OptionDef>& defs,
                             const UsageNotes& notes = {});

// Parses and prints what the parser reports (the values of secret options become held secrets,
// see tutil/excerpt.hpp): "unknown argument %s" on standard output for each
// unknown argument; for --help the usage on standard output; for a malformed value the usage and
// an "error:" line on standard error. Returns the outcome's kind: Run to go on; after Help and
// Error the program ends (its status: tutil::CommandLineExit).
CommandLineOutcome::Kind RunCommandLine(const std::string& program, const std::vector<OptionDef>& defs,
                                        const std::vector<std::string>& args, const UsageNotes& notes = {});

}  // namespace tutil
