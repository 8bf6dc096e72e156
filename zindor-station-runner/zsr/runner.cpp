#include "zsr/runner.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "appidentity/appidentity.hpp"
#include "tutil/clock.hpp"
#include "tutil/cmdline.hpp"
#include "tutil/excerpt.hpp"
#include "tutil/exit_status.hpp"
#include "tutil/files.hpp"
#include "tutil/journal_stream.hpp"
#include "tutil/json_limit.hpp"
#include "tutil/log.hpp"
#include "tutil/process.hpp"
#include "tutil/timefmt.hpp"

namespace zsr {

// The first call builds the state, once even when two threads arrive together; later calls return
// the same object, so a reference to it may be kept.
RunnerState& R() {
  static RunnerState* r = new RunnerState();  // never destroyed: the signal thread reads it
  return *r;
}

// Needs the options to be filled in first. A PD of "D:\data" becomes "D:/data" before anything is
// joined to it, so the derived paths use forward slashes throughout.
void ComputePaths(RunnerState& r) {
  std::string pd = r.options.PD;
  std::replace(pd.begin(), pd.end(), '\\', '/');
  if (pd.empty()) pd = appidentity::GetAppPlatform() == "axis" ? "./localdata" : "./pd";
  r.dataDir = pd;
  r.configDir = tutil::JoinPath(pd, "config");
  r.logsDir = tutil::JoinPath(pd, "logs");
  r.versionConfigPath = tutil::JoinPath(r.configDir, "zs.version.config");
}

std::optional<std::string> ReadVersionConfig(const std::string& path) {
  auto content = tutil::ReadFile(path);
  if (!content) {
    tutil::Logf("Missing %s, %s", path, content.error());
    return std::nullopt;
  }
  tutil::Logf("Read len: %d, value: %s", content->size(), tutil::Excerpt(*content));
  nlohmann::json j = tutil::ParseJSONOrDiscarded(*content);
  std::optional<std::string> version;
  if (j.is_discarded()) {
    tutil::LogErrorf("Error parsing %s, %s, value: %s", path, "invalid JSON", tutil::Excerpt(*content));
    return std::nullopt;
  }
  if (!j.is_object()) {
    tutil::LogErrorf("Error parsing %s, %s, value: %s", path, "json: cannot unmarshal " + std::string(j.type_name()) + " into ZSRConfig", tutil::Excerpt(*content));
    return std::nullopt;
  }
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      tutil::LogErrorf("Error parsing %s, %s, value: %s", path,
                  "json: cannot unmarshal " + std::string(it->type_name()) + " into field version", tutil::Excerpt(*content));
      return std::nullopt;
    }
    version = it->get<std::string>();
    if (version->empty()) version.reset();
  }
  return version;
}

// Absolute paths stay valid from anywhere. "./pd" gets "../." in front, which reads "../../pd",
// and a plain "pd" gets "../../", so both spellings end up the same.
std::string ConditionPathForZsw(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (path.rfind("./", 0) == 0) return "../." + path;
  return "../../" + path;
}

std::vector<std::string> FilterArgs(const std::vector<std::string>& args, const std::string& drop,
                                    const std::vector<std::string>& extra, OptionKind kind) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.find(drop) == std::string::npos) {
      out.push_back(a);
      continue;
    }
    // "--pd DIR": the parser took DIR as the option's value, so it goes with the option.
    if (kind == OptionKind::Text && a == drop && i + 1 < args.size() && tutil::TakenAsSeparateValue(args[i + 1])) i++;
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// With "./pd" as data folder, ["--log", "--pd=./pd"] becomes ["--log", "--pd=../../pd",
// "--zsrversion=..."]. The data folder is passed even when the runner got none, so both programs
// use the same one.
std::vector<std::string> WorkerArgs(const std::vector<std::string>& runnerArgs, const std::string& dataDir) {
  return FilterArgs(runnerArgs, "--pd",
                    {"--pd=" + ConditionPathForZsw(dataDir), "--zsrversion=" + appidentity::AppVersion()});
}

std::string VersionDirName(const std::string& version) {
  std::string v = version;
  std::replace(v.begin(), v.end(), '.', '_');
  return v;
}

// Replaces the characters that are awkward in a file name. The dot before the fraction stays, and
// the blank and the plus sign of " +0000" each turn into an underscore.
std::string TimeStampText() {
  std::string s = tutil::FormatTimeLong(tutil::Now());
  for (char& c : s)
    if (c == ':' || c == ' ' || c == '+' || c == '-') c = '_';
  return s;
}

// The argument list as the log lines show it (secret values masked, line breaks escaped).
std::string ArgListText(const std::vector<std::string>& args) { return "[" + tutil::ArgsTextForLog(args) + "]"; }

void NotifyServiceManager(std::string_view state) {
  RunnerState& r = R();
  if (auto err = Notify(r.notifier, state); err && !r.notifyFailed) {
    r.notifyFailed = true;
    tutil::Logln("Service manager notify failed,", *err);
  }
}

int RunCommandAndWait(const std::string& program, const std::string& directory, const std::vector<std::string>& args) {
  tutil::Logln("Run wait,", program, directory, ArgListText(args));
  tutil::ProcessOptions po;
  po.args.push_back(program);
  po.args.insert(po.args.end(), args.begin(), args.end());
  po.dir = directory;
  po.output = tutil::OutputMode::Separate;
  po.keepOutput = false;
  // The worker stays in the runner's process group: a stop of the whole group reaches both.
  po.ownProcessGroup = false;
  // The runner reads the worker's console as the journal would: the worker finds its console
  // named in JOURNAL_STREAM and starts each line with its priority, which becomes the priority of
  // the runner's copy of the line (the worker logs to standard output on "hikvision").
  po.journalStreamFd = appidentity::GetAppPlatform() == "hikvision" ? 1 : 2;
  po.onLine = [](std::string_view line, bool) {
    if (line.empty() || line.back() != '\n') return;  // a last line without line end is dropped
    const tutil::PrefixedLine l = tutil::SplitPriorityPrefix(line);
    tutil::Log(l.priority, l.text);
  };
  po.onStarted = [](pid_t pid) {
    R().currentChild = pid;
    if (!R().readySent) {
      R().readySent = true;
      NotifyServiceManager("READY=1");
    }
  };
  po.tickInterval = R().notifier.watchdogInterval;
  po.onTick = [] { NotifyServiceManager("WATCHDOG=1"); };
  tutil::ProcessResult pr = tutil::RunProcess(po);
  R().currentChild = -1;
  if (!pr.started) {
    tutil::LogErrorln("Run failed,", pr.error ? *pr.error : tutil::Error("not started"));
    return tutil::Code(tutil::ExitStatus::WorkerNotRun);
  }
  if (pr.signal != 0) return tutil::Code(tutil::ExitStatus::WorkerNotRun);
  return pr.exitCode;
}

bool RunCommandAndForget(const std::string& program, const std::string& directory,
                         const std::vector<std::string>& args) {
  tutil::Logln("Run forget,", program, directory, ArgListText(args));
  tutil::ProcessOptions po;
  po.args.push_back(program);
  po.args.insert(po.args.end(), args.begin(), args.end());
  po.dir = directory;
  po.output = tutil::OutputMode::Discard;
  po.ownProcessGroup = true;  // outlives this runner and whatever stops its group
  auto pid = tutil::StartProcess(po);
  if (!pid) {
    tutil::LogErrorln("Run failed,", pid.error());
    return false;
  }
  return true;
}

}  // namespace zsr
