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
  const std::string defaultDataDir = DefaultDataDir();
  // Meanings from the table both programs share.
  auto def = [&](const std::string& name, const std::string& value, std::string* text, bool* flag) {
    return tutil::OptionDef{name, value, text, flag,
                            appidentity::OptionHelp(appidentity::Program::Runner, name, defaultDataDir)};
  };
  const std::vector<tutil::OptionDef> defs = {
      def("config", "CONFIG", &o.Config, nullptr),
      def("pd", "DIR", &o.PD, nullptr),
      def("platform", "NAME", &o.Platform, nullptr),
      def("nu", "", nullptr, &o.NU),
      def("upgradezsr", "", nullptr, &o.UpgradeZsr),
      def("norespawn", "", nullptr, &o.NoRespawn),
      def("log", "", nullptr, &o.Log),
      def("testframe", "", nullptr, &o.TestFrame),
      def("disabledevicereboot", "", nullptr, &o.DisableDeviceReboot),
      def("status", "", nullptr, &o.Status),
      def("json", "", nullptr, &o.Json),
      def("version", "", nullptr, &o.Version),
  };
  const tutil::UsageNotes notes{appidentity::ProgramSummary(appidentity::Program::Runner),
                                appidentity::OptionHelp(appidentity::Program::Runner, "help", "")};
  r.exitCode = tutil::CommandLineExit(tutil::RunCommandLine("zindorstation", defs, args, notes));
  return r;
}

}  // namespace zsr
