#include "zddriver/storage.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <random>
#include <sys/stat.h>

#include "capture/file_search.hpp"
#include "settings/globals.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/syserr.hpp"
#include "tutil/timefmt.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

namespace {

constexpr std::string_view kFramePrefix = "frame_v1_default_";

bool contains(const OptText& text, std::string_view word) {
  return text && text->find(word) != std::string::npos;
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string four(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

std::mutex gRandomMu;
std::mt19937_64& randomSource() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

bool IsSafePathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// Naming options, first keyword found (as a substring) wins:
//   absent or "DirNameYearMonthDay" -> base/YYYY/MM/DD
//   "DirNameNone"                   -> base
//   "DirNameYearMonth"              -> base/YYYY/MM
//   "DirNameYear"                   -> base/YYYY
//   "DirNameFeedIdYearMonthDay"     -> base/feed/YYYY/MM/DD   (feed id present)
//   "DirNameFeedIdYearMonth"        -> base/feed/YYYY/MM
//   "DirNameFeedIdYear"             -> base/feed/YYYY
//   "DirNameFeedId"                 -> base/feed
//   anything else                   -> base/YYYY/MM/DD
std::optional<std::string> FrameDirectory(const std::string& baseDir, const OptText& options,
                                          const OptText& feedIDStable, tutil::Time frameTime) {
  tutil::CivilTime c = tutil::ToCivilUTC(frameTime);
  const std::string y = four(c.year), m = two(c.month), d = two(c.day);
  if (!options || contains(options, "DirNameYearMonthDay")) return tutil::JoinPath(baseDir, y, m, d);
  if (contains(options, "DirNameNone")) return tutil::CleanPath(baseDir);
  if (contains(options, "DirNameYearMonth")) return tutil::JoinPath(baseDir, y, m);
  if (contains(options, "DirNameYear")) return tutil::JoinPath(baseDir, y);
  const bool feedRow = contains(options, "DirNameFeedId");
  if (feedRow && feedIDStable) {
    if (!IsSafePathComponent(*feedIDStable)) {
      tutil::Logf("Error unsafe feed id for frame dir, refused, Dir: %s", baseDir);
      return std::nullopt;
    }
    const std::string& f = *feedIDStable;
    if (contains(options, "DirNameFeedIdYearMonthDay")) return tutil::JoinPath(baseDir, f, y, m, d);
    if (contains(options, "DirNameFeedIdYearMonth")) return tutil::JoinPath(baseDir, f, y, m);
    if (contains(options, "DirNameFeedIdYear")) return tutil::JoinPath(baseDir, f, y);
    return tutil::JoinPath(baseDir, f);
  }
  return tutil::JoinPath(baseDir, y, m, d);
}

std::string FrameFileName(tutil::Time frameTime, std::string_view ext) {
  std::string name(kFramePrefix);
  name += tutil::FormatFrameStamp(frameTime);
  name += ext;
  return name;
}

std::string BufferRoot(const DeviceLifetimeState& device, const zindorapisv2::DeviceCameraContentConfig* content) {
  if (content && content->BufferDir && *content->BufferDir != "default") return *content->BufferDir;
  return device.zsBufferContentPath;
}

std::string PersistRoot(const DeviceLifetimeState& device, const zindorapisv2::DeviceCameraContentConfig& content) {
  if (content.PersistDir && *content.PersistDir != "default") return *content.PersistDir;
  return device.zsPersistContentPath;
}

std::optional<std::string> ChannelBufferDir(SourceSinkLifetimeState& channel) {
  CameraConfigPtr cam = channel.camera.load();
  if (!channel.state || !cam || !cam->ContentConfig || !cam->Channel) return std::nullopt;
  if (!IsSafePathComponent(*cam->Channel)) {
    tutil::Logf("Error unsafe channel name for buffer dir, refused, Ch: %s", *cam->Channel);
    return std::nullopt;
  }
  return tutil::JoinPath(BufferRoot(*channel.state, &*cam->ContentConfig), *cam->Channel);
}

namespace {
constexpr std::string_view kQuarantineFolder = ".quarantine";
}  // namespace

std::optional<std::string> ChannelQuarantineDir(SourceSinkLifetimeState& channel) {
  CameraConfigPtr cam = channel.camera.load();
  if (!channel.state || !cam || !cam->ContentConfig || !cam->Channel || !IsSafePathComponent(*cam->Channel))
    return std::nullopt;
  return tutil::JoinPath(BufferRoot(*channel.state, &*cam->ContentConfig), std::string(kQuarantineFolder),
                         *cam->Channel);
}

bool WritePayloadFromBytes(SourceSinkLifetimeState& channel, std::string_view payload, tutil::Time frameTime,
                           const OptText& options, const std::string& baseDir) {
  auto dir = FrameDirectory(baseDir, options, channel.feedID_Stable.load(), frameTime);
  if (!dir) return false;
  if (auto st = tutil::MkdirAll(*dir, 0777); !st) {
    tutil::Logf("Error creating dir, %s, Err: %s", *dir, st.error().What());
  }
  const std::string path = tutil::JoinPath(*dir, FrameFileName(frameTime, ".jpg"));
  // The bytes go to a temporary name first and are renamed into place once on stable storage, so
  // a crash or a full disk never leaves a truncated frame behind under the frame's name.
  if (auto st = tutil::WriteFileAtomic(path, payload, 0644); !st) {
    // The write removed its own temporary; a file at path is an earlier complete frame of the
    // same name, which a full disk is no reason to delete.
    tutil::Logf("Error wrt frame, %s, Err: %s", path, st.error().What());
    return false;
  }
  return true;
}

void WritePayloadFromFile(SourceSinkLifetimeState& channel, const std::string& sourcePath, tutil::Time frameTime,
                          const OptText& options, const std::string& baseDir, bool move) {
  auto dir = FrameDirectory(baseDir, options, channel.feedID_Stable.load(), frameTime);
  if (!dir) return;
  if (auto st = tutil::MkdirAll(*dir, 0777); !st) {
    tutil::Logf("Error creating dir, write payload, %s, Err: %s", *dir, st.error().What());
  }
  const std::string dest = tutil::JoinPath(*dir, FrameFileName(frameTime, capture::PathExt(sourcePath)));
  if (move) {
    if (::rename(sourcePath.c_str(), dest.c_str()) == 0) return;
    const tutil::Error err = tutil::SysError("rename", sourcePath + " " + dest, errno);
    // Only a move to another file system falls back to a copy.
    if (!err.Is(std::errc::cross_device_link)) {
      tutil::Logf("Error moving frame, %s->%s, %s", sourcePath, dest, err.What());
      return;
    }
    if (auto st = tutil::CopyFileContents(sourcePath, dest); !st) {
      tutil::Logf("Error copy frame after move, %s->%s, %s", sourcePath, dest, st.error().What());
    }
    return;
  }
  if (auto st = tutil::CopyFileContents(sourcePath, dest); !st) {
    tutil::Logf("Error copy frame, %s->%s, %s", sourcePath, dest, st.error().What());
  }
}

namespace {

// Whether name is a temporary that tutil::WriteFileAtomic makes for a file whose name starts with
// prefix ("." + file name + "." + six characters + ".tmp"); exact: the file name is prefix itself.
bool isWriteTemporaryOf(std::string_view name, std::string_view prefix, bool exact) {
  constexpr std::string_view kTail = ".tmp";
  constexpr size_t kUnique = 7;  // "." and six characters
  if (name.size() < 1 + prefix.size() + kUnique + kTail.size()) return false;
  if (name[0] != '.' || name.substr(1, prefix.size()) != prefix || !name.ends_with(kTail)) return false;
  const size_t dot = name.size() - kTail.size() - kUnique;
  if (name[dot] != '.') return false;
  return !exact || dot == 1 + prefix.size();
}

int64_t removeTemporary(const std::filesystem::path& p, tutil::Time before) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return 0;
  struct stat sb {};
  if (::lstat(p.c_str(), &sb) != 0) return 0;
  const tutil::Time mtime(std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec));
  if (!tutil::IsZero(before) && mtime >= before) return 0;
  if (auto st = tutil::RemoveFile(p.string()); !st) {
    tutil::Logf("Error del tmp file, %s, Err: %s", p.string(), st.error().What());
    return 0;
  }
  tutil::Logf("Del tmp file, Size: %d, %s", static_cast<int64_t>(sb.st_size), p.string());
  return static_cast<int64_t>(sb.st_size);
}

}  // namespace

int64_t RemoveWriteTemporaries(const DeviceLifetimeState& device, const std::vector<std::string>& frameDirs,
                               tutil::Time before) {
  namespace fs = std::filesystem;
  int64_t removed = 0;
  for (const std::string& dir : frameDirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (isWriteTemporaryOf(it->path().filename().string(), kFramePrefix, false))
        removed += removeTemporary(it->path(), before);
    }
  }
  if (!device.zsConfigPath.empty()) {
    const std::string name = tutil::BaseName(device.zsConfigPath);
    std::error_code ec;
    fs::directory_iterator it(tutil::DirName(device.zsConfigPath), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (isWriteTemporaryOf(it->path().filename().string(), name, true)) removed += removeTemporary(it->path(), before);
    }
  }
  return removed;
}

bool canBuffer(DeviceLifetimeState& device) {
  const double sinceMinutes = tutil::Minutes(Device_TimeSince(device.freeSpaceAttemptedAt.load()));
  return sinceMinutes > 2.0 + zsw::G().updateCheckIntervalMinutes;
}

void freeSpace(DeviceLifetimeState& device, int64_t need) {
  SourceSinkListPtr list = device.SourceSinks();
  if (!list || list->empty()) return;
  device.freeSpaceAttemptedAt.store(Device_GetNowMono());
  // Temporaries that writes of earlier runs left behind hold space and are never needed.
  std::vector<std::string> bufferDirs;
  for (const SourceSinkPtr& ch : *list) {
    CameraConfigPtr cam = ch ? ch->camera.load() : nullptr;
    if (!cam || !cam->ContentConfig || !cam->Channel || !IsSafePathComponent(*cam->Channel)) continue;
    bufferDirs.push_back(tutil::JoinPath(BufferRoot(device, &*cam->ContentConfig), *cam->Channel));
  }
  int64_t freed = RemoveWriteTemporaries(device, bufferDirs, zsw::G().workerStartedAt);
  if (freed >= need) return;
  int misses = 0;
  while (misses < 3) {
    size_t pick;
    {
      std::lock_guard lk(gRandomMu);
      pick = std::uniform_int_distribution<size_t>(0, list->size() - 1)(randomSource());
    }
    misses++;
    const SourceSinkPtr& ch = (*list)[pick];
    if (!ch) continue;
    // Read without the lock on purpose: a replay running for the channel deletes files of the
    // same directory, and waiting for it here is not worth it.
    bool replaying;
    {
      std::unique_lock lk(ch->validateingBufferedContentLock, std::try_to_lock);
      replaying = !lk.owns_lock() || ch->validateingBufferedContent;
    }
    if (replaying) continue;
    CameraConfigPtr cam = ch->camera.load();
    if (!cam || !cam->ContentConfig || !cam->Channel || !IsSafePathComponent(*cam->Channel)) continue;
    const std::string root = BufferRoot(device, &*cam->ContentConfig);
    const std::string dir = tutil::JoinPath(root, *cam->Channel);
    // Frames the replay moved aside go first: they will never be sent.
    auto found = capture::filePathRandom(tutil::JoinPath(root, std::string(kQuarantineFolder), *cam->Channel));
    if (!found || !*found) found = capture::filePathRandom(dir);
    if (!found) {
      tutil::Logf("Error free space, Dir: %s, Err: %s", dir, found.error().What());
      continue;
    }
    if (!*found) {
      tutil::Logf("No file to free space, Dir: %s, Err: %s", dir, "");
      continue;
    }
    const std::string& path = **found;
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) {
      tutil::Logf("Error free space, File: %s, Err: %s", path, tutil::SysError("stat", path, errno).What());
      continue;
    }
    // A file that cannot be removed frees nothing: it counts as a miss, so a pass that keeps
    // picking it ends.
    if (auto st = tutil::RemoveFile(path); !st) {
      tutil::Logf("Error free space, File: %s, Err: %s", path, st.error().What());
      continue;
    }
    tutil::Logf("Del free space, Size: %d, File: %s", static_cast<int64_t>(sb.st_size), path);
    freed += static_cast<int64_t>(sb.st_size);
    if (freed >= need) return;
    misses = 0;
  }
}

}  // namespace zddriver
