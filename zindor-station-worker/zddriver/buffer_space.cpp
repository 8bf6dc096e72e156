// Disk space of the buffers: the write temporaries of earlier runs, the buffering pause while the
// update installer makes room, freeing space in a fixed order, and the room a buffered frame
// needs before it is written.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "capture/file_search.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/syserr.hpp"
#include "zddriver/storage.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

namespace {

namespace fs = std::filesystem;

std::mutex gRandomMu;
std::mt19937_64& randomSource() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// A file that may be removed to make room.
struct Removable {
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

// The files below dir (links are taken as files, never followed) for which take(name) holds,
// oldest first.
std::vector<Removable> filesOldestFirst(const std::string& dir, bool (*take)(std::string_view name)) {
  std::vector<Removable> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) continue;
    if (!take(it->path().filename().native())) continue;
    struct stat sb {};
    if (::lstat(it->path().c_str(), &sb) != 0) continue;
    out.push_back({it->path().string(), static_cast<int64_t>(sb.st_size),
                   static_cast<int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec});
  }
  std::sort(out.begin(), out.end(), [](const Removable& a, const Removable& b) {
    return a.mtimeNs != b.mtimeNs ? a.mtimeNs < b.mtimeNs : a.path < b.path;
  });
  return out;
}

bool anyName(std::string_view) { return true; }
bool frameName(std::string_view name) { return name.starts_with(kFrameFilePrefix); }

// Removes files in order until freed reaches need (all of them when need is unset); true when it
// did.
bool removeUntil(const std::vector<Removable>& files, int64_t& freed, std::optional<int64_t> need) {
  for (const Removable& f : files) {
    if (need && freed >= *need) return true;
    if (auto st = tutil::RemoveFile(f.path); !st) {
      tutil::LogErrorf("Error free space, File: %s, Err: %s", f.path, st.error().What());
      continue;
    }
    tutil::LogWarnf("Del free space, Size: %d, File: %s", f.size, f.path);
    freed += f.size;
  }
  return need && freed >= *need;
}

// Where the device's channels keep their buffers and persist copies.
struct ChannelFolders {
  std::set<std::string> bufferRoots;          // every root in use, the device's own included
  std::set<std::string> ownRootChannels;      // channels buffering in the device's own root
  std::vector<std::string> persistRoots;      // every persist folder named
  std::vector<std::string> channelBufferDirs;
};

ChannelFolders channelFolders(const DeviceLifetimeState& device, const SourceSinkList& list) {
  ChannelFolders f;
  const std::string own = tutil::CleanPath(device.store.BufferContentPath());
  f.bufferRoots.insert(own);
  f.persistRoots.push_back(tutil::CleanPath(device.store.PersistContentPath()));
  for (const SourceSinkPtr& ch : list) {
    CameraConfigPtr cam = ch ? ch->camera.load() : nullptr;
    if (!cam || !cam->ContentConfig) continue;
    const auto& cc = *cam->ContentConfig;
    const std::string root = tutil::CleanPath(BufferRoot(device, &cc));
    f.bufferRoots.insert(root);
    f.persistRoots.push_back(tutil::CleanPath(PersistRoot(device, cc)));
    if (cc.Persist2Dir) f.persistRoots.push_back(tutil::CleanPath(*cc.Persist2Dir));
    if (!cam->Channel || !tutil::IsSafePathComponent(*cam->Channel)) continue;
    if (root == own) f.ownRootChannels.insert(*cam->Channel);
    f.channelBufferDirs.push_back(tutil::JoinPath(root, *cam->Channel));
  }
  return f;
}

// Whether one of the two folders is the other or lies below it (lexically).
bool nested(const std::string& a, const std::string& b) {
  auto under = [](const std::string& x, const std::string& y) {
    return x == y || (x.size() > y.size() && x.compare(0, y.size(), y) == 0 && (y == "/" || x[y.size()] == '/'));
  };
  return under(a, b) || under(b, a);
}

// The frames of channels no longer configured: folders of the device's own buffer folder that no
// channel names (a folder that holds or lies in a persist folder is never taken).
std::vector<Removable> orphanedFrames(const DeviceLifetimeState& device, const ChannelFolders& folders) {
  std::vector<Removable> out;
  const std::string own = tutil::CleanPath(device.store.BufferContentPath());
  auto names = tutil::ReadDirNames(own);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!tutil::IsSafePathComponent(name) || folders.ownRootChannels.count(name) > 0) continue;
    const std::string dir = tutil::JoinPath(own, name);
    if (!tutil::IsDirectory(dir)) continue;
    if (std::any_of(folders.persistRoots.begin(), folders.persistRoots.end(),
                    [&](const std::string& p) { return nested(p, dir); }))
      continue;
    auto frames = filesOldestFirst(dir, frameName);
    out.insert(out.end(), frames.begin(), frames.end());
  }
  std::sort(out.begin(), out.end(), [](const Removable& a, const Removable& b) { return a.mtimeNs < b.mtimeNs; });
  return out;
}

// What nobody will send: the quarantines of every buffer root (all of it: nothing there is ever
// sent), then the orphaned buffers as far as needed (their channel may come back).
bool freeWhatIsNeverSent(const DeviceLifetimeState& device, const ChannelFolders& folders, int64_t& freed,
                         int64_t need) {
  std::vector<Removable> quarantined;
  for (const std::string& root : folders.bufferRoots) {
    auto files = filesOldestFirst(QuarantineRoot(root), anyName);
    quarantined.insert(quarantined.end(), files.begin(), files.end());
  }
  std::stable_sort(quarantined.begin(), quarantined.end(),
                   [](const Removable& a, const Removable& b) { return a.mtimeNs < b.mtimeNs; });
  removeUntil(quarantined, freed, std::nullopt);
  if (freed >= need) return true;
  return removeUntil(orphanedFrames(device, folders), freed, need);
}

// Random buffered frames of the configured channels, until enough is freed or three picks in a
// row removed nothing.
void freeRandomFrames(const DeviceLifetimeState& device, const SourceSinkList& list, int64_t& freed, int64_t need) {
  int misses = 0;
  while (misses < 3 && !list.empty()) {
    size_t pick;
    {
      std::lock_guard lk(gRandomMu);
      pick = std::uniform_int_distribution<size_t>(0, list.size() - 1)(randomSource());
    }
    misses++;
    const SourceSinkPtr& ch = list[pick];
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
    if (!cam || !cam->ContentConfig || !cam->Channel || !tutil::IsSafePathComponent(*cam->Channel)) continue;
    const std::string dir = tutil::JoinPath(BufferRoot(device, &*cam->ContentConfig), *cam->Channel);
    auto found = capture::filePathRandom(dir);
    if (!found) {
      tutil::LogErrorf("Error free space, Dir: %s, Err: %s", dir, found.error().What());
      continue;
    }
    if (!*found) {
      tutil::LogWarnf("No file to free space, Dir: %s, Err: %s", dir, "");
      continue;
    }
    const std::string& path = **found;
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) {
      tutil::LogErrorf("Error free space, File: %s, Err: %s", path, tutil::SysError("stat", path, errno).What());
      continue;
    }
    // A file that cannot be removed frees nothing: it counts as a miss, so a pass that keeps
    // picking it ends.
    if (auto st = tutil::RemoveFile(path); !st) {
      tutil::LogErrorf("Error free space, File: %s, Err: %s", path, st.error().What());
      continue;
    }
    tutil::LogWarnf("Del free space, Size: %d, File: %s", static_cast<int64_t>(sb.st_size), path);
    freed += static_cast<int64_t>(sb.st_size);
    if (freed >= need) return;
    misses = 0;
  }
}

// freeSpace's order without the buffering pause.
void freeBufferSpace(DeviceLifetimeState& device, const SourceSinkList& list, int64_t need) {
  const ChannelFolders folders = channelFolders(device, list);
  std::vector<std::string> roots(folders.bufferRoots.begin(), folders.bufferRoots.end());
  // Temporaries that writes of earlier runs left behind hold space and are never needed.
  int64_t freed = RemoveWriteTemporaries(device, roots, device.settings.workerStartedAt);
  if (freed >= need) return;
  if (freeWhatIsNeverSent(device, folders, freed, need)) return;
  freeRandomFrames(device, list, freed, need);
}

// The nearest folder of path that exists (the buffer folder may not be made yet).
std::string existingFolder(std::string path) {
  while (!tutil::IsDirectory(path)) {
    std::string parent = tutil::DirName(path);
    if (parent == path) break;
    path = parent;
  }
  return path;
}

}  // namespace

int64_t RemoveFrameTemporaries(const std::vector<std::string>& frameDirs, tutil::Time before) {
  int64_t removed = 0;
  for (const std::string& dir : frameDirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (tutil::IsWriteTemporaryOf(it->path().filename().native(), kFrameFilePrefix, false))
        removed += tutil::RemoveStaleWriteTemporary(it->path().string(), before);
    }
  }
  return removed;
}

int64_t RemoveWriteTemporaries(const DeviceLifetimeState& device, const std::vector<std::string>& frameDirs,
                               tutil::Time before) {
  int64_t removed = RemoveFrameTemporaries(frameDirs, before);
  // The station file, the requests file and the version directive (one folder, as a rule).
  std::map<std::string, std::vector<std::string>> files;
  for (const std::string& path :
       {device.store.ConfigPath(), device.store.RequestsPath(), device.settings.versionConfigPath})
    if (!path.empty()) files[tutil::DirName(path)].push_back(tutil::BaseName(path));
  for (const auto& [dir, names] : files) removed += tutil::RemoveStaleWriteTemporaries(dir, names, before);
  return removed;
}

void RemoveFrameTemporariesOfNewFolders(DeviceLifetimeState& device, const SourceSinkList& list) {
  static std::mutex mu;
  static auto* cleaned = new std::set<std::string>();  // folders looked at by this run
  const ChannelFolders folders = channelFolders(device, list);
  std::vector<std::string> fresh;
  {
    std::lock_guard lk(mu);
    for (const std::string& dir : folders.bufferRoots)
      if (cleaned->insert(dir).second) fresh.push_back(dir);
    for (const std::string& dir : folders.persistRoots)
      if (cleaned->insert(dir).second) fresh.push_back(dir);
  }
  // Only what an earlier run left: a write of this run may be under way.
  if (!fresh.empty()) (void)RemoveFrameTemporaries(fresh, device.settings.workerStartedAt);
}

bool canBuffer(DeviceLifetimeState& device) {
  const double sinceMinutes = tutil::Minutes(Device_TimeSince(device.freeSpaceAttemptedAt.load()));
  return sinceMinutes > 2.0 + device.settings.updateCheckIntervalMinutes;
}

void freeSpace(DeviceLifetimeState& device, int64_t need) {
  SourceSinkListPtr list = device.channels.List();
  if (!list || list->empty()) return;
  device.freeSpaceAttemptedAt.store(Device_GetNowMono());
  freeBufferSpace(device, *list, need);
}

bool BufferFrame(SourceSinkLifetimeState& channel, std::string_view payload, tutil::Time frameTime) {
  auto dir = ChannelBufferDir(channel);
  if (!dir) return false;
  DeviceLifetimeState& device = *channel.state;
  if (auto free = tutil::FreeDiskBytes(existingFolder(*dir))) {
    const int64_t wanted = static_cast<int64_t>(payload.size()) + kBufferFreeReserve;
    const int64_t have = static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX));
    if (have < wanted) {
      tutil::LogWarnf("Free space for buf frm, Free: %d, Need: %d, Ch: %s", have, wanted, channel.cameraChannelLabel());
      SourceSinkListPtr list = device.channels.List();
      SourceSinkList channels = list ? *list : SourceSinkList{};
      freeBufferSpace(device, channels, wanted - have);
    }
  }
  return WritePayloadFromBytes(channel, payload, frameTime, std::string("DirNameFeedId"), *dir);
}

}  // namespace zddriver
