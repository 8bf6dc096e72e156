/*
 * Ties each option name to a field of the result, so the parser writes values straight into it and
 * its outcome becomes the exit code.
 */
#include "zsr/options.hpp"

#include "tutil/cmdline.hpp"

namespace zsr {

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions r;
  Options& o = r.options;
  // Exactly one pointer per row is set, string or bool; they point into r.
  const std::vector<tutil::OptionDef> defs = {
      {"config", "CONFIG", &o.Config, nullptr},
      {"pd", "PD", &o.PD, nullptr},
      {"platform", "PLATFORM", &o.Platform, nullptr},
      {"nu", "", nullptr, &o.NU},
      {"upgradezsr", "", nullptr, &o.UpgradeZsr},
      {"norespawn", "", nullptr, &o.NoRespawn},
      {"log", "", nullptr, &o.Log},
      {"testframe", "", nullptr, &o.TestFrame},
      {"disabledevicereboot", "", nullptr, &o.DisableDeviceReboot},
  };
  r.exitCode = appidentity::CommandLineExit(tutil::RunCommandLine("zindorstation", defs, args));
  return r;
}

}  // namespace zsr
