#include "appidentity/option_help.hpp"

#include "appidentity/appidentity.hpp"

namespace appidentity {

namespace {

constexpr std::string_view kSame = "=";  // the runner's meaning is the worker's, word for word

struct OptionMeaning {
  std::string_view option;
  std::string_view worker;  // empty: not an option of the worker
  std::string_view runner;  // kSame: as the worker; empty: not an option of the runner
};

// "%d" stands for the program's default data folder.
constexpr OptionMeaning kOptions[] = {
    {"config", "accepted, not used", kSame},
    {"pd", "the station's data folder (default: %d)", kSame},
    {"platform", "only compared with the build's platform; a different value is logged", kSame},
    {"nu", "\"dev\" builds: no periodic update check (the forced ones still run)", "passed on to the worker"},
    {"upgradezsr", "accepted, not used (the runner's upgrade marker)",
     "run as the second stage of the runner's own upgrade (started by the first)"},
    {"zsrversion", "accepted, not used (the runner passes its version here)", ""},
    {"norespawn", "accepted, not used",
     "after its own upgrade the runner starts no new runner: the service manager does"},
    {"log", "accepted, not used",
     "also write the log to logs/zs.log in the data folder (rotated at 1 MiB, kept 31 days)"},
    {"testframe", "grab two frames with default settings, log what came back, and exit",
     "passed on to the worker"},
    {"disabledevicereboot", "never reboot the device (neither on request nor after capture failures)",
     "passed on to the worker"},
    {"localhttpcreds", "accepted, not used", ""},
    {"status", "print the state of the worker on the data folder and exit: 0 while one runs, 3 if none", kSame},
    {"json", "with --status: the state as one JSON object", kSame},
    {"version", "print the program's name, package and version and exit", kSame},
    {"help", "print this help and exit", kSame},
};

}  // namespace

std::string OptionHelp(Program program, std::string_view option, const std::string& defaultDataDir) {
  for (const auto& m : kOptions) {
    if (m.option != option) continue;
    std::string_view text = m.worker;
    if (program == Program::Runner && m.runner != kSame) text = m.runner;
    std::string out(text);
    if (auto at = out.find("%d"); at != std::string::npos) out.replace(at, 2, defaultDataDir);
    return out;
  }
  return "";
}

std::string ProgramSummary(Program program) {
  if (program == Program::Worker)
    return "The station worker: pairs the device with the feed service, follows the station configuration it\n"
           "returns, captures and uploads frames, buffers them while the service is away. The runner\n"
           "(zindorstation) starts it from its version folder.";
  return "The station runner: runs the worker version that the version directive names, copies its log,\n"
         "ends with its exit status and performs the two-stage upgrade.";
}

std::string ProgramFileName(Program program) {
  return program == Program::Worker ? "zindorstationworker" : "zindorstation";
}

std::string VersionLine(Program program) {
  return ProgramFileName(program) + " (" + GetAppPackageName() + ") " + AppVersion();
}

}  // namespace appidentity
