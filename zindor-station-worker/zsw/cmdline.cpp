/*
 * Describes the worker's options in one table that parsing, the usage text and RunCommandLine
 * share, so an option added there reaches all three. The table holds pointers into an Options
 * record, so that record has to outlive the parse that fills it.
 */
#include "zsw/cmdline.hpp"

#include "tutil/cmdline.hpp"
#include "tutil/excerpt.hpp"

namespace zsw {

namespace {

// The worker's options, bound to the fields of o.
std::vector<tutil::OptionDef> Defs(Options& o) {
  // Each row sets one of the two pointers: the third entry for an option that takes text, the
  // fourth for a flag.
  return {
      {"config", "CONFIG", &o.Config, nullptr},
      {"pd", "PD", &o.PD, nullptr},
      {"platform", "PLATFORM", &o.Platform, nullptr},
      {"nu", "", nullptr, &o.NU},
      {"upgradezsr", "", nullptr, &o.UpgradeZsr},
      {"zsrversion", "ZSRVERSION", &o.ZsrVersion, nullptr},
      {"norespawn", "", nullptr, &o.NoRespawn},
      {"log", "", nullptr, &o.Log},
      {"testframe", "", nullptr, &o.TestFrame},
      {"disabledevicereboot", "", nullptr, &o.DisableDeviceReboot},
      {"localhttpcreds", "LOCALHTTPCREDS", &o.LocalHttpCreds, nullptr},
  };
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
  // Serves only as a target for the table's pointers; nothing is parsed into it.
  Options o;
  return tutil::CommandLineUsage(program, Defs(o));
}

std::optional<appidentity::ExitStatus> RunCommandLine(int argc, char** argv, Options& out) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  Options o;
  auto exit = appidentity::CommandLineExit(tutil::RunCommandLine("zindorstationworker", Defs(o), args));
  // The parse fills a local record first, so out keeps its earlier values when an exit status is
  // returned.
  if (!exit) out = o;
  return exit;
}

std::string MaskedArgsText(const std::vector<std::string>& args) { return tutil::ArgsTextForLog(args); }

}  // namespace zsw
