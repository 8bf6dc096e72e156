// What each command-line option means, for the --help text of both programs: one table, so that an
// option the worker and the runner share reads the same in both (only the default data folder
// differs). The version line of --version.
#pragma once

#include <string>
#include <string_view>

namespace appidentity {

enum class Program { Worker, Runner };

// The one line of meaning of an option (its name without "--"); empty for an option the program
// does not have. defaultDataDir is the program's data folder when --pd is not given.
std::string OptionHelp(Program program, std::string_view option, const std::string& defaultDataDir);

// What the program is, for the top of its --help text.
std::string ProgramSummary(Program program);

// "zindorstationworker (zrzsnx_1-0-820_linux_amd64_prod) 1.0.820": the program's file name, the
// package name and the version.
std::string VersionLine(Program program);

// The file name of the program ("zindorstationworker", "zindorstation").
std::string ProgramFileName(Program program);

}  // namespace appidentity
