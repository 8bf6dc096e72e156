#include "zsw/cmdline.hpp"

#include "appidentity/appidentity.hpp"
#include "appidentity/option_help.hpp"
#include "tutil/cmdline.hpp"
#include "tutil/excerpt.hpp"
#include "zsw/startup.hpp"

namespace zsw {

namespace {

// The worker's options, bound to the fields of o, from the table both programs share.
std::vector<tutil::OptionDef> Defs(Options& o) {
  return appidentity::OptionDefs(appidentity::Program::Worker, o, ResolveDataDir("", appidentity::AppPlatform()));
}

tutil::UsageNotes Notes() { return appidentity::ProgramUsageNotes(appidentity::Program::Worker); }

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
