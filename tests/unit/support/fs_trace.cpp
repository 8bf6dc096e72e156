#include "support/fs_trace.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "support/temp_dir.hpp"
#include "tutil/files.hpp"
#include "tutil/process.hpp"

namespace testsupport {

namespace {

std::string parentOf(const std::string& p) { return tutil::DirName(p); }

// The rules of fs_trace.hpp, applied event by event.
class PowerCutModel {
 public:
  // Files the trace removes at some point: what happens to them later is not needed.
  explicit PowerCutModel(const std::vector<FsEvent>& events) {
    for (const FsEvent& e : events)
      if (e.op == "unlink") removedLater_.insert(e.path);
  }

  void Apply(size_t i, const FsEvent& e) {
    const Thread t{e.pid, e.tid};
    if (e.op == "write") {
      dirtyData_.insert(e.path);
    } else if (e.op == "chmod") {
      dirtyMeta_.insert(e.path);
    } else if (e.op == "fsync" || e.op == "fdatasync") {
      dirtyData_.erase(e.path);
      if (e.op == "fsync") dirtyMeta_.erase(e.path);
      for (auto& [thread, dirs] : pending_) dirs.erase(e.path);
    } else if (e.op == "create" || e.op == "mkdir") {
      EntryChange(i, e, t, {parentOf(e.path)});
    } else if (e.op == "rename" || e.op == "link") {
      if (dirtyData_.count(e.path) || dirtyMeta_.count(e.path))
        Violation(i, e, "gets the name " + e.path2 + " before its content or permissions were synced");
      for (const std::string& p : dirtyMeta_)
        if (p != e.path && !removedLater_.count(p))
          Violation(i, e, "comes before the permission change of " + p + " was synced");
      EntryChange(i, e, t, {parentOf(e.path), parentOf(e.path2)});
      if (e.op == "rename") {
        move(dirtyData_, e.path, e.path2);
        move(dirtyMeta_, e.path, e.path2);
      }
    }
  }

  void Finish() {
    for (const auto& [thread, dirs] : pending_)
      for (const std::string& d : dirs)
        violations_.push_back("thread " + std::to_string(thread.second) + " ended with the entries of " + d +
                              " not synced");
  }

  std::vector<std::string> Violations() const { return violations_; }

 private:
  using Thread = std::pair<int, long>;

  void EntryChange(size_t i, const FsEvent& e, const Thread& t, const std::set<std::string>& dirs) {
    for (const std::string& d : pending_[t])
      if (!dirs.count(d)) Violation(i, e, "changes entries while those of " + d + " are not synced");
    pending_[t].insert(dirs.begin(), dirs.end());
  }

  static void move(std::set<std::string>& s, const std::string& from, const std::string& to) {
    if (s.erase(from)) s.insert(to);
  }

  void Violation(size_t i, const FsEvent& e, const std::string& what) {
    violations_.push_back("#" + std::to_string(i) + " " + e.op + " " + e.path + " " + what);
  }

  std::set<std::string> dirtyData_, dirtyMeta_, removedLater_;
  std::map<Thread, std::set<std::string>> pending_;
  std::vector<std::string> violations_;
};

using BeginFn = void (*)();

BeginFn traceHook(const char* name) {
  void* sym = ::dlsym(RTLD_DEFAULT, name);
  BeginFn fn = nullptr;
  static_assert(sizeof sym == sizeof fn);
  __builtin_memcpy(&fn, &sym, sizeof fn);
  return fn;
}

}  // namespace

std::vector<FsEvent> ReadFsTrace(const std::string& path) {
  std::vector<FsEvent> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (cols.size() < 4) continue;
    FsEvent e;
    e.pid = std::atoi(cols[0].c_str());
    e.tid = std::atol(cols[1].c_str());
    e.op = cols[2];
    e.path = cols[3];
    if (cols.size() > 4) e.path2 = cols[4];
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> PowerCutViolations(const std::vector<FsEvent>& events) {
  PowerCutModel m(events);
  for (size_t i = 0; i < events.size(); i++) m.Apply(i, events[i]);
  m.Finish();
  return m.Violations();
}

std::vector<FsEvent> EventsUnder(const std::vector<FsEvent>& events, const std::string& root) {
  std::vector<FsEvent> out;
  auto under = [&](const std::string& p) { return p == root || p.rfind(root + "/", 0) == 0; };
  for (const FsEvent& e : events)
    if (under(e.path) || under(e.path2)) out.push_back(e);
  return out;
}

TracedRun RunTracedScenario(const std::string& test, const std::map<std::string, std::string>& env) {
  TracedRun run;
  TempDir dir;
  const std::string trace = dir.Sub("fs.trace");
  tutil::ProcessOptions o;
  o.args = {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + test};
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The library lies in lib/ beside the bin/ of the test programs.
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const std::string lib = tutil::JoinPath(tutil::DirName(tutil::DirName(self)), "lib/libzsfstrace.so");
  o.extraEnv = {{"LD_PRELOAD", lib},
                {"ZS_FS_TRACE", trace},
                {"ZS_FS_TRACE_HOLD", "1"},
                {"ASAN_OPTIONS", (asan != nullptr && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"}};
  for (const auto& [k, v] : env) o.extraEnv.emplace_back(k, v);
  o.timeLimit = std::chrono::seconds(120);
  tutil::ProcessResult r = tutil::RunProcess(o);
  run.exitCode = r.exitCode;
  run.output = r.output;
  run.events = ReadFsTrace(trace);
  return run;
}

void BeginFsTrace() {
  if (BeginFn fn = traceHook("zs_fs_trace_begin")) fn();
}

void EndFsTrace() {
  if (BeginFn fn = traceHook("zs_fs_trace_end")) fn();
}

bool InTracedScenario() {
  const char* t = std::getenv("ZS_FS_TRACE");
  return t != nullptr && *t != '\0';
}

}  // namespace testsupport
