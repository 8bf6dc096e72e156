#include "zsw/cmdline.hpp"

#include "appidentity/appidentity.hpp"
#include "appidentity/option_help.hpp"
#include "tutil/cmdline.hpp"
#include "tutil/excerpt.hpp"
#include "zsw/startup.hpp"

namespace zsw {

namespace {

// The worker's options, bound to the fields of o, with their meanings from the table both programs
// share.
std::vector<tutil::OptionDef> Defs(Options& o) {
  const std::string defaultDataDir = ResolveDataDir("", appidentity::AppPlatform());
  auto def = [&](const std::string& name, const std::string& value, std::string* text, bool* flag) {
    return tutil::OptionDef{name, value, text, flag,
                            appidentity::OptionHelp(appidentity::Program::Worker, name, defaultDataDir)};
  };
  return {
      def("config", "CONFIG", &o.Config, nullptr),
      def("pd", "DIR", &o.PD, nullptr),
      def("platform", "NAME", &o.Platform, nullptr),
      def("nu", "", nullptr, &o.NU),
      def("upgradezsr", "", nullptr, &o.UpgradeZsr),
      def("zsrversion", "VERSION", &o.ZsrVersion, nullptr),
      def("norespawn", "", nullptr, &o.NoRespawn),
      def("log", "", nullptr, &o.Log),
      def("testframe", "", nullptr, &o.TestFrame),
      def("disabledevicereboot", "", nullptr, &o.DisableDeviceReboot),
      def("localhttpcreds", "CREDS", &o.LocalHttpCreds, nullptr),
      def("status", "", nullptr, &o.Status),
      def("json", "", nullptr, &o.Json),
      def("version", "", nullptr, &o.Version),
  };
}

tutil::UsageNotes Notes() {
  return {appidentity::ProgramSummary(appidentity::Program::Worker),
          appidentity::OptionHelp(appidentity::Program::Worker, "help", "")};
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  ParseOutcome out;
  tutil::CommandLineOutcome r = tutil::ParseCommandLine(Defs(out.options), args);
  out.kind = r.kind == tutil::CommandLineOutcome::Kind::Help    ? ParseOutcome::Kind::Help
             : r.kind == tutil::CommandLineOutcome::Kind::Error ? ParseOutcome::Kind::Error
                                                                : ParseOutcome::Kind::Run;
  out.error = std::move(r.error);
  out.unknown = std::move(r.unknown);
  return out;
}

std::string UsageText(const std::string& program) {
  Options o;
  return tutil::CommandLineUsage(program, Defs(o), Notes());
}

std::optional<tutil::ExitStatus> RunCommandLine(int argc, char** argv, Options& out) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  Options o;
  auto exit = tutil::CommandLineExit(tutil::RunCommandLine("zindorstationworker", Defs(o), args, Notes()));
  if (!exit) out = o;
  return exit;
}

std::string MaskedArgsText(const std::vector<std::string>& args) { return tutil::ArgsTextForLog(args); }

}  // namespace zsw
