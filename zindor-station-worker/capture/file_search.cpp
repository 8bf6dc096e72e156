#include "capture/file_search.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "tutil/clock.hpp"
#include "tutil/log.hpp"

namespace capture {

namespace {

tutil::Time StatTime(const struct stat& st) {
  return tutil::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

tutil::Error SysError(const std::string& op, const std::string& path, int err) {
  return tutil::Error(op + " " + path + ": " + std::strerror(err));
}

std::string LowerExt(const std::string& path) {
  std::string ext = PathExt(path);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

struct WalkEntry {
  const std::string& path;
  const struct stat* st;        // null when err is set
  const tutil::Error* err;      // set when the entry could not be read
};

enum class WalkAction { Continue, SkipDir };

using WalkFn = std::function<WalkAction(const WalkEntry&)>;

std::string JoinName(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Visits path, then (for a directory) its entries in byte order of their names, recursively.
// Returns SkipDir when the callback asked to skip the rest of the directory holding path.
WalkAction WalkPath(const std::string& path, const struct stat& st, const WalkFn& fn) {
  WalkEntry self{path, &st, nullptr};
  WalkAction a = fn(self);
  if (!S_ISDIR(st.st_mode)) return a;
  if (a == WalkAction::SkipDir) return WalkAction::Continue;  // skip this directory's contents

  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    tutil::Error e = SysError("open", path, errno);
    WalkEntry bad{path, nullptr, &e};
    fn(bad);
    return WalkAction::Continue;
  }
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  ::closedir(d);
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
    if (WalkPath(child, cst, fn) == WalkAction::SkipDir) break;
  }
  return WalkAction::Continue;
}

void Walk(const std::string& root, const WalkFn& fn) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    tutil::Error e = SysError("lstat", root, errno);
    WalkEntry bad{root, nullptr, &e};
    fn(bad);
    return;
  }
  WalkPath(root, st, fn);
}

tutil::Result<FoundFile> FindMostRecent(const std::string& dir, bool jpgOnly) {
  FoundFile best;
  Walk(dir, [&](const WalkEntry& e) {
    if (e.err != nullptr) {
      if (!jpgOnly) tutil::Logln("Error walking path, ", e.path, *e.err);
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
  Walk(dir, [&](const WalkEntry& e) {
    if (e.err != nullptr || S_ISDIR(e.st->st_mode)) return WalkAction::Continue;
    if (LowerExt(e.path) != ".jpg") return WalkAction::Continue;
    if (paths.size() > kMaxCollected) return WalkAction::SkipDir;
    paths.push_back(e.path);
    return WalkAction::Continue;
  });
  if (paths.empty()) return std::optional<std::string>();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(tutil::Now().time_since_epoch()).count();
  std::mt19937_64 gen(static_cast<std::uint64_t>(secs));
  std::uniform_int_distribution<size_t> pick(0, paths.size() - 1);
  return std::optional<std::string>(paths[pick(gen)]);
}

}  // namespace capture
