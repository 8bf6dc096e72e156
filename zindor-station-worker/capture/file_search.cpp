#include "capture/file_search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "tutil/clock.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/strings.hpp"

namespace capture {

namespace {

tutil::Time StatTime(const struct stat& st) {
  return tutil::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

tutil::Error SysError(const std::string& op, const std::string& path, int err) {
  return tutil::Error(op + " " + path + ": " + std::strerror(err));
}

std::string LowerExt(const std::string& path) { return tutil::ToLower(PathExt(path)); }

struct WalkEntry {
  const std::string& path;
  const struct stat* st;        // null when err is set
  const tutil::Error* err;      // set when the entry could not be read
};

// Stop: a directory could not be read to its end; the walk ends with that error.
enum class WalkAction { Continue, SkipDir, Stop };

using WalkFn = std::function<WalkAction(const WalkEntry&)>;

std::string JoinName(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Visits path, then (for a directory) its entries in byte order of their names, recursively.
// Returns SkipDir when the callback asked to skip the rest of the directory holding path, Stop
// (with walkErr set) when a directory failed while being read.
WalkAction WalkPath(const std::string& path, const struct stat& st, const WalkFn& fn,
                    std::optional<tutil::Error>& walkErr) {
  WalkEntry self{path, &st, nullptr};
  WalkAction a = fn(self);
  if (!S_ISDIR(st.st_mode)) return a;
  if (a == WalkAction::SkipDir) return WalkAction::Continue;  // skip this directory's contents

  bool openFailed = false;
  auto read = tutil::ReadDirNames(path, &openFailed);
  if (!read && openFailed) {
    WalkEntry bad{path, nullptr, &read.error()};
    fn(bad);
    return WalkAction::Continue;
  }
  if (!read) {
    // Part of the directory is unknown: no answer of the search can be trusted.
    walkErr = read.error();
    return WalkAction::Stop;
  }
  std::vector<std::string> names = std::move(*read);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string child = JoinName(path, name);
    struct stat cst {};
    if (::lstat(child.c_str(), &cst) != 0) {
      tutil::Error e = SysError("lstat", child, errno);
      WalkEntry bad{child, nullptr, &e};
      if (fn(bad) == WalkAction::SkipDir) break;
      continue;
    }
    WalkAction a = WalkPath(child, cst, fn, walkErr);
    if (a == WalkAction::Stop) return a;
    if (a == WalkAction::SkipDir) break;
  }
  return WalkAction::Continue;
}

// The walk's own error: a directory that failed while being read.
tutil::Status Walk(const std::string& root, const WalkFn& fn) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    tutil::Error e = SysError("lstat", root, errno);
    WalkEntry bad{root, nullptr, &e};
    fn(bad);
    return {};
  }
  std::optional<tutil::Error> walkErr;
  WalkPath(root, st, fn, walkErr);
  if (walkErr) return tutil::Fail(*walkErr);
  return {};
}

tutil::Result<FoundFile> FindMostRecent(const std::string& dir, bool jpgOnly) {
  FoundFile best;
  auto walked = Walk(dir, [&](const WalkEntry& e) {
    if (e.err != nullptr) {
      if (!jpgOnly) tutil::LogErrorln("Error walking path, ", e.path, *e.err);
      return WalkAction::Continue;
    }
    if (S_ISDIR(e.st->st_mode)) return WalkAction::Continue;
    if (jpgOnly && LowerExt(e.path) != ".jpg") return WalkAction::Continue;
    tutil::Time t = StatTime(*e.st);
    if (t > best.modTime) {
      best.modTime = t;
      best.path = e.path;
    }
    return WalkAction::Continue;
  });
  if (!walked) return tutil::Fail(walked.error());
  return best;
}

}  // namespace

std::string PathExt(const std::string& path) {
  for (size_t i = path.size(); i > 0; i--) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return "";
}

tutil::Result<tutil::Time> FileModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tutil::Fail(SysError("stat", path, errno));
  return StatTime(st);
}

tutil::Result<FoundFile> filePathFindMostRecent(const std::string& dir) { return FindMostRecent(dir, true); }

tutil::Result<FoundFile> filePathFindMostRecentAny(const std::string& dir) { return FindMostRecent(dir, false); }

tutil::Result<std::optional<std::string>> filePathRandom(const std::string& dir) {
  constexpr size_t kMaxCollected = 10000;
  std::vector<std::string> paths;
  auto walked = Walk(dir, [&](const WalkEntry& e) {
    if (e.err != nullptr || S_ISDIR(e.st->st_mode)) return WalkAction::Continue;
    if (LowerExt(e.path) != ".jpg") return WalkAction::Continue;
    if (paths.size() > kMaxCollected) return WalkAction::SkipDir;
    paths.push_back(e.path);
    return WalkAction::Continue;
  });
  if (!walked) return tutil::Fail(walked.error());
  if (paths.empty()) return std::optional<std::string>();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(tutil::Now().time_since_epoch()).count();
  std::mt19937_64 gen(static_cast<std::uint64_t>(secs));
  std::uniform_int_distribution<size_t> pick(0, paths.size() - 1);
  return std::optional<std::string>(paths[pick(gen)]);
}

}  // namespace capture
