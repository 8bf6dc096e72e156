// The command-line options of both programs: one table of every option (its field of
// tutil::StationOptions, its value, and what it means to the worker and to the runner), so that an
// option the two share is spelled once and reads the same in both (only the default data folder
// differs). The version line of --version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tutil/cmdline.hpp"
#include "tutil/station_options.hpp"

namespace appidentity {

enum class Program { Worker, Runner };

// The options of the program, in the order of its usage, bound to the fields of o, each with its
// one line of meaning. defaultDataDir is the program's data folder when --pd is not given.
std::vector<tutil::OptionDef> OptionDefs(Program program, tutil::StationOptions& o, const std::string& defaultDataDir);

// What the usage says around the options: what the program is, and the meaning of --help.
tutil::UsageNotes ProgramUsageNotes(Program program);

// "zindorstationworker (zrzsnx_1-0-820_linux_amd64_prod) 1.0.820": the program's file name, the
// package name and the version.
std::string VersionLine(Program program);

// The file name of the program ("zindorstationworker", "zindorstation").
std::string ProgramFileName(Program program);

}  // namespace appidentity
