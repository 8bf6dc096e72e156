#include "appidentity/option_help.hpp"

#include "appidentity/appidentity.hpp"

namespace appidentity {

namespace {

constexpr std::string_view kSame = "=";  // the runner's meaning is the worker's, word for word

using O = tutil::StationOptions;

struct OptionRow {
  std::string_view option;
  std::string_view valueName;      // shown in the usage; empty for a flag
  std::string O::*text = nullptr;  // a text option's field
  bool O::*flag = nullptr;         // a flag's field
  std::string_view worker;         // empty: not an option of the worker
  std::string_view runner;         // kSame: as the worker; empty: not an option of the runner
};

constexpr OptionRow Text(std::string_view option, std::string_view valueName, std::string O::*field,
                         std::string_view worker, std::string_view runner) {
  return {option, valueName, field, nullptr, worker, runner};
}
constexpr OptionRow Flag(std::string_view option, bool O::*field, std::string_view worker, std::string_view runner) {
  return {option, "", nullptr, field, worker, runner};
}

// In the order of the usage. "%d" stands for the program's default data folder.
constexpr OptionRow kOptions[] = {
    Text("config", "CONFIG", &O::Config, "accepted, not used", kSame),
    Text("pd", "DIR", &O::PD, "the station's data folder (default: %d)", kSame),
    Text("platform", "NAME", &O::Platform, "only compared with the build's platform; a different value is logged",
         kSame),
    Flag("nu", &O::NU, "\"dev\" builds: no periodic update check (the forced ones still run)",
         "passed on to the worker"),
    Flag("upgradezsr", &O::UpgradeZsr, "accepted, not used (the runner's upgrade marker)",
         "run as the second stage of the runner's own upgrade (started by the first)"),
    Text("zsrversion", "VERSION", &O::ZsrVersion, "accepted, not used (the runner passes its version here)", ""),
    Flag("norespawn", &O::NoRespawn, "accepted, not used",
         "after its own upgrade the runner starts no new runner: the service manager does"),
    Flag("log", &O::Log, "accepted, not used",
         "also write the log to logs/zs.log in the data folder (rotated at 1 MiB, kept 31 days)"),
    Flag("testframe", &O::TestFrame, "grab two frames with default settings, log what came back, and exit",
         "passed on to the worker"),
    Flag("disabledevicereboot", &O::DisableDeviceReboot,
         "never reboot the device (neither on request nor after capture failures)", "passed on to the worker"),
    Text("localhttpcreds", "CREDS", &O::LocalHttpCreds, "accepted, not used", ""),
    Flag("status", &O::Status, "print the state of the worker on the data folder and exit: 0 while one runs, 3 if none",
         kSame),
    Flag("json", &O::Json, "with --status: the state as one JSON object", kSame),
    Flag("version", &O::Version, "print the program's name, package and version and exit", kSame),
};
// --help is the parser's own (it also takes -h).
constexpr std::string_view kHelpMeaning = "print this help and exit";

// The meaning of a row to the program; empty when the program does not take the option.
std::string Meaning(const OptionRow& row, Program program, const std::string& defaultDataDir) {
  std::string_view text = row.worker;
  if (program == Program::Runner && row.runner != kSame) text = row.runner;
  std::string out(text);
  if (auto at = out.find("%d"); at != std::string::npos) out.replace(at, 2, defaultDataDir);
  return out;
}

// What the program is, for the top of its --help text.
std::string ProgramSummary(Program program) {
  if (program == Program::Worker)
    return "The station worker: pairs the device with the feed service, follows the station configuration it\n"
           "returns, captures and uploads frames, buffers them while the service is away. The runner\n"
           "(zindorstation) starts it from its version folder.";
  return "The station runner: runs the worker version that the version directive names, copies its log,\n"
         "ends with its exit status and performs the two-stage upgrade.";
}

}  // namespace

std::vector<tutil::OptionDef> OptionDefs(Program program, tutil::StationOptions& o, const std::string& defaultDataDir) {
  std::vector<tutil::OptionDef> defs;
  for (const auto& row : kOptions) {
    std::string meaning = Meaning(row, program, defaultDataDir);
    if (meaning.empty()) continue;
    defs.push_back(tutil::OptionDef{std::string(row.option), std::string(row.valueName),
                                    row.text != nullptr ? &(o.*row.text) : nullptr,
                                    row.flag != nullptr ? &(o.*row.flag) : nullptr, std::move(meaning)});
  }
  return defs;
}

tutil::UsageNotes ProgramUsageNotes(Program program) { return {ProgramSummary(program), std::string(kHelpMeaning)}; }

std::string ProgramFileName(Program program) {
  return program == Program::Worker ? "zindorstationworker" : "zindorstation";
}

std::string VersionLine(Program program) {
  return ProgramFileName(program) + " (" + GetAppPackageName() + ") " + AppVersion();
}

}  // namespace appidentity
