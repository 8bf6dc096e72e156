#include "zsr/options.hpp"

#include "appidentity/appidentity.hpp"
#include "appidentity/option_help.hpp"
#include "tutil/cmdline.hpp"

namespace zsr {

namespace {

// The data folder when --pd is not given (ComputePaths).
std::string DefaultDataDir() { return appidentity::AppPlatform() == "axis" ? "./localdata" : "./pd"; }

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions r;
  Options& o = r.options;
  const std::vector<tutil::OptionDef> defs = appidentity::OptionDefs(appidentity::Program::Runner, o, DefaultDataDir());
  const tutil::UsageNotes notes = appidentity::ProgramUsageNotes(appidentity::Program::Runner);
  r.exitCode = tutil::CommandLineExit(tutil::RunCommandLine("zindorstation", defs, args, notes));
  return r;
}

}  // namespace zsr
